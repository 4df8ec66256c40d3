// Keeps a warning that repeats on every retry of a failing operation to one log line per interval.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace velmora {

class RepeatLimiter {
  public:
    using Clock = std::chrono::steady_clock;

    explicit RepeatLimiter(Clock::duration interval) : interval_(interval) {}

    // True when `text` may be logged at `now`: the same text was not let through within the interval.
    bool allow(const std::string& text, Clock::time_point now);

  private:
    Clock::duration interval_;
    std::map<std::string, Clock::time_point> last_;
};

}  // namespace velmora
