// The encoder's side of the network channel: offers each chunk without waiting and counts the ones
// that did not fit (channel full, or the streaming thread gone).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "audio/drop_report.h"
#include "common/audio_block.h"
#include "common/channel.h"

namespace velmora {

class NetworkOutput {
  public:
    explicit NetworkOutput(Sender<EncodedChunk> sender)
        : sender_(std::move(sender)), drops_(DropReporter::Clock::now()) {}

    explicit operator bool() const { return bool(sender_); }

    NetworkOutput(NetworkOutput&&) = default;
    // What is still queued is handed on.
    ~NetworkOutput() { hand_on(); }

    // Queues a new chunk of exactly these bytes; the streaming thread takes it at the next hand_on().
    // A chunk that does not fit is discarded and counted; the answer is the drop report due now, if
    // any, for the caller to log.
    std::optional<DropReport> offer(const uint8_t* data, size_t size) {
        if (sender_.try_queue(EncodedChunk(data, data + size)) == SendStatus::Ok) {
            queued_ = true;
            return std::nullopt;
        }
        return drops_.on_drop(DropReporter::Clock::now());
    }

    // For the last bytes after the loop: a failure is not counted.
    void offer_uncounted(const uint8_t* data, size_t size) {
        if (sender_.try_queue(EncodedChunk(data, data + size)) == SendStatus::Ok) queued_ = true;
    }

    // Wakes the streaming thread once for every chunk queued since the last time: the encoder calls it
    // when its input has run dry, so the streaming thread wakes once per burst of blocks.
    void hand_on() {
        if (queued_) sender_.wake();
        queued_ = false;
    }

  private:
    Sender<EncodedChunk> sender_;
    DropReporter drops_;
    bool queued_ = false;
};

}  // namespace velmora
