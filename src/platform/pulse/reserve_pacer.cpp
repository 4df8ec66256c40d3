#include "platform/pulse/reserve_pacer.h"

namespace velmora::pulse {

ReservePacer::Limits ReservePacer::limits_for_rate(uint32_t rate) {
    const size_t ms = std::max<size_t>(rate / 1000, 1);
    return Limits{
        .reserve = 25 * ms,
        .max_reserve = 200 * ms,
        // Room for a whole 10 ms block arriving just after a read instead of just before it, plus
        // the second that passes before a low fill counts as drift (see plan_next_period).
        .low = 25 * ms / 2,
        .high = 50 * ms,
        .backlog = 500 * ms,
        .period = 1000 * ms,
        // An eighth of a percent: an application's audio passes two readers in a row (its stream's,
        // paced to the capture clock, then the mix's), and both correcting at once must stay within
        // one frame in 400, which bends no tone audibly.
        .max_steps = rate / 800,
    };
}

void ReservePacer::plan_next_period() {
    const size_t least = least_after_;
    new_period();
    steps_ = 0;
    // Half a minute without running dry: the reserve shrinks by a quarter, toward where it began
    // (the drift correction then takes the surplus out, single frames at a time).
    if (++calm_periods_ >= 30 && reserve_ > limits_.reserve) {
        reserve_ = std::max(limits_.reserve, reserve_ * 3 / 4);
        calm_periods_ = 0;
    }
    // Where the least fill of the period lay: above the high mark (+1), below the low one (-1).
    int side = 0;
    if (least != std::numeric_limits<size_t>::max()) side = least > high() ? 1 : least < low() ? -1 : 0;
    const bool drifting = side != 0 && side == last_side_;
    last_side_ = side;
    if (!drifting) return;
    if (side > 0) {
        steps_ = static_cast<long>(std::min(least - reserve_, limits_.max_steps));
    } else {
        steps_ = -static_cast<long>(std::min(reserve_ - least, limits_.max_steps));
    }
    if (steps_ == 0) return;
    const size_t count = static_cast<size_t>(steps_ > 0 ? steps_ : -steps_);
    step_interval_ = std::max<size_t>(limits_.period / count, 1);
    countdown_ = step_interval_;
}

}  // namespace velmora::pulse
