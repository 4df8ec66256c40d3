// A stream fed in real time with a 1 kHz sine at 48000 Hz stereo, as the capture would feed it,
// through the real encoder (MP3 or Opus) and the streaming thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "audio/encoder.h"
#include "streaming/stream_loop.h"

namespace velmora::test {

class LiveTone {
  public:
    LiveTone(const std::string& protocol, streaming::StreamConfig config, streaming::ConnectedHook hook = {},
             EncoderCodec codec = EncoderCodec::Mp3);
    ~LiveTone();
    StreamHandle& stream() { return *stream_; }

  private:
    void feed();

    std::unique_ptr<StreamHandle> stream_;
    std::unique_ptr<EncoderHandle> encoder_;
    std::atomic<bool> stop_{false};
    std::thread feeder_;
};

}  // namespace velmora::test
