// Why an encoder ended before anyone stopped it: the message its thread logged (a recording that could
// not be written, a thread that broke off). The encoder thread sets it, the commands read it, so a
// recording that failed is not shown as running on.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace velmora {

class EncoderFault {
  public:
    // The first failure is the cause; later ones follow from it and are only logged.
    void set(std::string message) {
        std::lock_guard lock(mutex_);
        if (!message_) message_ = std::move(message);
    }
    std::optional<std::string> message() const {
        std::lock_guard lock(mutex_);
        return message_;
    }

  private:
    mutable std::mutex mutex_;
    std::optional<std::string> message_;
};

}  // namespace velmora
