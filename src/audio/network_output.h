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

    // Sends a new chunk of exactly these bytes. A chunk that does not fit is discarded and counted;
    // the answer is the drop report due now, if any, for the caller to log.
    std::optional<DropReport> offer(const uint8_t* data, size_t size) {
        if (sender_.try_send(EncodedChunk(data, data + size)) == SendStatus::Ok) return std::nullopt;
        return drops_.on_drop(DropReporter::Clock::now());
    }

    // For the last bytes after the loop: a failure is not counted.
    void offer_uncounted(const uint8_t* data, size_t size) {
        sender_.try_send(EncodedChunk(data, data + size));
    }

  private:
    Sender<EncodedChunk> sender_;
    DropReporter drops_;
};

}  // namespace velmora
