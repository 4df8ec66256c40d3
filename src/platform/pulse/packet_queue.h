// Packets of mixed audio on their way from the sound server's loop thread to the capture thread.
//
// The loop thread appends; the capture thread looks at the size of the next packet and takes it.
// The queue holds at most a bounded span of audio: when the capture thread falls behind, the oldest
// packets go. A failure of the connection is kept and answered to the capture thread from then on.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace velmora::pulse {

struct Packet {
    std::vector<float> samples;  // interleaved stereo
    bool silent = false;         // nothing but silence was captured for this span

    uint32_t frames() const { return static_cast<uint32_t>(samples.size() / 2); }
};

class PacketQueue {
  public:
    explicit PacketQueue(size_t max_frames) : max_frames_(max_frames) {}

    void push(Packet packet);
    // Frames of the next packet, 0 when none is ready, or the failure.
    Result<uint32_t> next_frames();
    // Takes the next packet out; absent when none is ready.
    std::optional<Packet> pop();
    // From now on every call of next_frames answers this text (the first failure stays).
    void fail(const std::string& text);
    std::optional<std::string> failure();

  private:
    std::mutex mutex_;
    std::deque<Packet> packets_;
    size_t frames_ = 0;
    size_t max_frames_;
    std::optional<std::string> failure_;
};

}  // namespace velmora::pulse
