/*
 * Tallies drops between reports, using only the times the caller passes in.
 */
#include "audio/drop_report.h"

namespace velmora {

std::optional<DropReport> DropReporter::on_drop(Clock::time_point now) {
    ++dropped_;
    // The cast truncates: 4.9 s counts as 4 and reports nothing, 5.9 s reports 5.
    const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(now - last_report_);
    if (whole_seconds < kPeriod) return std::nullopt;
    DropReport report{dropped_, uint64_t(whole_seconds.count())};
    dropped_ = 0;
    last_report_ = now;
    return report;
}

}  // namespace velmora
