// Reading a buffer that is filled on another clock, a block at a time, without holes and without
// jumps.
//
// The producer's blocks arrive a little early or late, and its clock runs a little faster or slower
// than the reader's. So the reader first lets a small reserve build up and only then gives out
// frames; after running dry it waits for the reserve again, and for twice as much as before (up to
// a limit).
//
// Drift and lateness are told apart by what each is. A late block is a dip: the fill drops and the
// blocks behind it bring it back. Drift is a rate: over many seconds the producer delivers more or
// fewer frames than are read. Once a second the reader looks at the least fill after a block was
// taken. The highest of the last three of those is the fill without the dips (a late block, even
// one whose dip spans two looks, leaves at least one of three seconds alone). The change of the
// average fill plus the frames dropped or repeated meanwhile is the producer's rate against the
// reader's, averaged over about a minute (a late block moves the average fill only by its share of
// the second). The next second drops or repeats that many single frames, plus a share of
// the distance by which the fill lies below the reserve (or more than half a reserve above it): the
// fill is kept at the reserve itself, not just near it, so the whole reserve is there for the next
// late block. Steps are spread evenly over the second and never more than one frame in 800.
//
// The reserve follows the lateness really seen: a dip that leaves less than a quarter of it grows
// it before the buffer runs dry, to where such a dip one read deeper would leave a quarter. It
// shrinks by a quarter only when the deepest dip of the last minute would be covered by the smaller
// reserve in the same way, so late blocks that keep coming keep it. Only a backlog of half a second
// beyond the reserve (the reader did not read for a while) is cut in one step.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace velmora::pulse {

class ReservePacer {
  public:
    struct Limits {
        size_t reserve;      // kept in the buffer after a block was taken, at first and at least
        size_t max_reserve;  // the most the reserve grows to
        size_t backlog;      // beyond the reserve after a block, the surplus is cut at once
        size_t period;       // frames given out between two looks at the fill
        size_t max_steps;    // dropped or repeated frames per period at most
    };
    static Limits limits_for_rate(uint32_t rate);

    struct Step {
        size_t consumed = 0;  // frames to take off the buffer's front
        size_t produced = 0;  // output frames written
    };

    explicit ReservePacer(uint32_t rate = 48000) : limits_(limits_for_rate(rate)) {}
    explicit ReservePacer(const Limits& limits) : limits_(limits) {}

    // One output block of `wanted` frames from a buffer holding `available` frames.
    // `add(src, dst, count)` adds buffer frames `src`.. (counted from the front) into output frames
    // `dst`..; between two dropped or repeated frames the whole stretch is one call, so the caller
    // can add it with one tight loop. Output frames at `produced` and beyond get nothing from the
    // buffer.
    template <typename AddRun>
    Step read(size_t available, size_t wanted, AddRun add);

    // Whether a block of `wanted` frames would run the buffer dry now (only once frames go out).
    bool runs_dry(size_t available, size_t wanted) const { return primed_ && available < wanted; }

    size_t underruns() const { return underruns_; }
    size_t dropped() const { return dropped_; }
    size_t repeated() const { return repeated_; }
    size_t cut() const { return cut_; }
    bool primed() const { return primed_; }
    size_t reserve() const { return reserve_; }

  private:
    // Periods whose least fill gives the fill without dips, and periods whose dips the reserve has
    // to cover before it may shrink.
    static constexpr size_t kQuietPeriods = 3;
    static constexpr size_t kDipPeriods = 60;

    void new_period() {
        frames_out_ = 0;
        least_after_ = std::numeric_limits<size_t>::max();
        fill_sum_ = 0;
        reads_ = 0;
        net_steps_at_ = net_steps();
    }
    // Starts over without a correction and without earlier periods to compare with; the drift
    // learnt so far stays.
    void restart_periods() {
        steps_ = 0;
        quiet_count_ = 0;
        new_period();
    }
    void plan_next_period();
    size_t quiet_fill(size_t least);
    void follow_lateness(size_t dip);
    size_t covering(size_t dip) const;  // the least reserve that covers a dip this deep
    long next_steps(size_t fill);
    // Frames taken from the buffer beyond those given out, so far.
    long net_steps() const { return static_cast<long>(dropped_) - static_cast<long>(repeated_); }

    Limits limits_;
    size_t reserve_ = limits_.reserve;
    bool primed_ = false;
    size_t block_ = 0;  // the last block read
    size_t frames_out_ = 0;
    size_t least_after_ = std::numeric_limits<size_t>::max();
    size_t fill_sum_ = 0, reads_ = 0;  // the fills after the period's blocks, added up
    long net_steps_at_ = 0;
    std::array<size_t, kQuietPeriods> quiet_{};  // least fills of the last periods
    size_t quiet_count_ = 0;
    double last_mean_ = 0;                    // the previous period's average fill
    std::array<size_t, kDipPeriods> dips_{};  // how far below it the fill went, per period
    size_t dip_index_ = 0;
    size_t calm_periods_ = 0;  // periods since the reserve last changed
    double drift_ = 0;         // frames per period the producer delivers beyond those read
    double carry_ = 0;         // the fraction of a step not made yet
    long steps_ = 0;           // > 0: frames still to drop, < 0: frames still to repeat
    size_t step_interval_ = 0;
    size_t countdown_ = 0;
    size_t underruns_ = 0, dropped_ = 0, repeated_ = 0, cut_ = 0;
};

template <typename AddRun>
ReservePacer::Step ReservePacer::read(size_t available, size_t wanted, AddRun add) {
    Step step;
    if (!primed_) {
        if (available < wanted + reserve_) return step;
        primed_ = true;
        restart_periods();
    }
    size_t cut = 0;
    if (available > wanted + reserve_ + limits_.backlog) {
        cut = available - wanted - reserve_;
        step.consumed = cut;
        available -= cut;
        cut_ += cut;
        restart_periods();
    }
    if (available < wanted) {
        // Ran dry: what is there goes out, then the reserve is built up anew.
        if (available > 0) add(cut, 0, available);
        step.consumed += available;
        step.produced = available;
        primed_ = false;
        ++underruns_;
        reserve_ = std::min(reserve_ * 2, std::max(limits_.max_reserve, limits_.reserve));
        calm_periods_ = 0;
        return step;
    }
    block_ = wanted;
    least_after_ = std::min(least_after_, available - wanted);
    fill_sum_ += available - wanted;
    ++reads_;

    size_t src = 0, dst = 0;
    while (dst < wanted) {
        if (steps_ == 0) {  // the rest of the block in one stretch
            add(cut + src, dst, wanted - dst);
            src += wanted - dst;
            dst = wanted;
            break;
        }
        // The frames before the next step go unchanged; the frame at `countdown_` is the step.
        const size_t plain = std::min(countdown_ - 1, wanted - dst);
        if (plain > 0) {
            add(cut + src, dst, plain);
            countdown_ -= plain;
            src += plain;
            dst += plain;
            continue;
        }
        countdown_ = step_interval_;
        if (steps_ > 0 && available - src > wanted - dst) {
            ++src;  // drop this frame
            --steps_;
            ++dropped_;
        } else if (steps_ < 0 && src > 0) {
            --src;  // the frame before once more
            ++steps_;
            ++repeated_;
        }
        add(cut + src, dst, 1);
        ++src;
        ++dst;
    }
    step.consumed += src;
    step.produced = wanted;

    frames_out_ += wanted;
    if (frames_out_ >= limits_.period) plan_next_period();
    return step;
}

}  // namespace velmora::pulse
