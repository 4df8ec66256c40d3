// Polling a condition in a test, for what only shows some time later (another thread, process or
// server acts on it).
#pragma once

#include <chrono>
#include <thread>

namespace velmora::testing {

// Polls `pred` every `step` until it holds or `timeout` passed; the last answer of `pred`.
template <typename Pred>
bool wait_for(Pred pred, std::chrono::steady_clock::duration timeout,
              std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(step);
    }
    return pred();
}

}  // namespace velmora::testing
