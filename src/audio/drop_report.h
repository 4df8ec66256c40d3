// Counts chunks the network channel did not take and says when to report them: at a drop, once at
// least 5 whole seconds have passed since the last report (quiet periods produce no report).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace velmora {

struct DropReport {
    uint64_t dropped;  // drops since the last report, this one included
    uint64_t seconds;  // whole seconds since the last report
};

class DropReporter {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kPeriod{5};

    explicit DropReporter(Clock::time_point start) : last_report_(start) {}

    // Counts one drop. Answers the report to log when the period is over; the count and the report
    // time start again then, whether or not the record is shown.
    std::optional<DropReport> on_drop(Clock::time_point now);

  private:
    Clock::time_point last_report_;
    uint64_t dropped_ = 0;
};

}  // namespace velmora
