#include "platform/pulse/reserve_pacer.h"

namespace velmora::pulse {

ReservePacer::Limits ReservePacer::limits_for_rate(uint32_t rate) {
    const size_t ms = std::max<size_t>(rate / 1000, 1);
    return Limits{
        .reserve = 25 * ms,
        .low = 10 * ms,
        .high = 50 * ms,
        .backlog = 250 * ms,
        .period = 1000 * ms,
        .max_steps = rate / 400,  // a quarter percent
    };
}

void ReservePacer::plan_next_period() {
    const size_t least = least_after_;
    new_period();
    steps_ = 0;
    if (least == std::numeric_limits<size_t>::max()) return;
    if (least > limits_.high) {
        steps_ = static_cast<long>(std::min(least - limits_.reserve, limits_.max_steps));
    } else if (least < limits_.low) {
        steps_ = -static_cast<long>(std::min(limits_.reserve - least, limits_.max_steps));
    }
    if (steps_ == 0) return;
    const size_t count = static_cast<size_t>(steps_ > 0 ? steps_ : -steps_);
    step_interval_ = std::max<size_t>(limits_.period / count, 1);
    countdown_ = step_interval_;
}

}  // namespace velmora::pulse
