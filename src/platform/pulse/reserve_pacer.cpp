#include "platform/pulse/reserve_pacer.h"

#include <cmath>

namespace velmora::pulse {

namespace {

// Periods over which the producer's rate is averaged: long enough that the average fill's own
// unrest (blocks of changing sizes, a late block's share of a period) moves it little.
constexpr double kDriftPeriods = 60;
// What is left of that unrest in the average, as a share of the most steps in a period.
constexpr double kDriftNoise = 1.0 / 30;
// The share of the distance between the fill and the reserve made up in one period.
constexpr double kSteerShare = 1.0 / 8;
// Above the reserve by up to this part of it the fill is left alone.
constexpr size_t kRoomAbove = 2;

}  // namespace

ReservePacer::Limits ReservePacer::limits_for_rate(uint32_t rate) {
    const size_t ms = std::max<size_t>(rate / 1000, 1);
    return Limits{
        .reserve = 25 * ms,
        .max_reserve = 200 * ms,
        .backlog = 500 * ms,
        .period = 1000 * ms,
        // An eighth of a percent: an application's audio passes two readers in a row (its stream's,
        // paced to the capture clock, then the mix's), and both correcting at once must stay within
        // one frame in 400, which bends no tone audibly.
        .max_steps = rate / 800,
    };
}

size_t ReservePacer::quiet_fill(size_t least) {
    quiet_[quiet_count_ % kQuietPeriods] = least;
    ++quiet_count_;
    return *std::max_element(quiet_.begin(), quiet_.begin() + std::min(quiet_count_, kQuietPeriods));
}

size_t ReservePacer::covering(size_t dip) const {
    // A quarter of the reserve left after the dip, and one read more: the blocks' arrival slides
    // against the reads, so the same lateness costs one read more at another phase.
    return ((dip + block_) * 4 + 2) / 3;
}

void ReservePacer::follow_lateness(size_t dip) {
    dips_[dip_index_++ % kDipPeriods] = dip;
    ++calm_periods_;
    if (dip * 4 > reserve_ * 3) {
        // Less than a quarter was left: the next block as late as this one may run the buffer dry.
        const size_t most = std::max(limits_.max_reserve, limits_.reserve);
        reserve_ = std::min(most, std::max(reserve_ * 5 / 4, covering(dip)));
        calm_periods_ = 0;
        return;
    }
    if (calm_periods_ < kDipPeriods || reserve_ <= limits_.reserve) return;
    const size_t smaller = std::max(limits_.reserve, reserve_ * 3 / 4);
    if (covering(*std::max_element(dips_.begin(), dips_.end())) <= smaller) {
        reserve_ = smaller;
        calm_periods_ = 0;
    }
}

long ReservePacer::next_steps(size_t quiet) {
    const double max_steps = static_cast<double>(limits_.max_steps);
    // Below the reserve the fill is steered back up; above it half a reserve of room is left (a
    // fill higher than needed costs only latency), so that a fill that walks through a block as
    // the arrivals slide against the reads is not chased up and down.
    const size_t top = reserve_ + reserve_ / kRoomAbove;
    double error = 0;
    if (quiet < reserve_) error = static_cast<double>(quiet) - static_cast<double>(reserve_);
    if (quiet > top) error = static_cast<double>(quiet - top);
    // A drift within what the average's own noise amounts to is left to the steering (which follows
    // it a few dozen frames below the reserve), so a producer on the reader's clock is not bent
    // back and forth.
    const double noise = max_steps * kDriftNoise;
    const double drift = drift_ > noise ? drift_ - noise : drift_ < -noise ? drift_ + noise : 0;
    carry_ += std::clamp(drift + error * kSteerShare, -max_steps, max_steps);
    const long steps = std::lround(carry_);
    carry_ -= static_cast<double>(steps);
    return steps;
}

void ReservePacer::plan_next_period() {
    const size_t least = least_after_;
    const double mean = static_cast<double>(fill_sum_) / static_cast<double>(std::max<size_t>(reads_, 1));
    const long taken = net_steps() - net_steps_at_;
    new_period();
    steps_ = 0;
    const bool compared = quiet_count_ > 0;
    const size_t quiet = quiet_fill(least);
    follow_lateness(quiet - least);
    if (compared) {
        // What the fill gained on average over the period, plus what the steps took out, is what
        // the producer delivered beyond the frames given out. The average, not the least fill:
        // blocks of changing sizes move the least fill by hundreds of frames from one period to
        // the next, and a late block moves the average only by its share of the period.
        drift_ += (mean - last_mean_ + static_cast<double>(taken) - drift_) / kDriftPeriods;
    }
    last_mean_ = mean;
    steps_ = next_steps(quiet);
    if (steps_ == 0) return;
    const size_t count = static_cast<size_t>(steps_ > 0 ? steps_ : -steps_);
    step_interval_ = std::max<size_t>(limits_.period / count, 1);
    countdown_ = step_interval_;
}

}  // namespace velmora::pulse
