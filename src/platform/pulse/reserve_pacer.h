// Reading a buffer that is filled on another clock, a block at a time, without holes and without
// jumps.
//
// The producer's blocks arrive a little early or late, and its clock runs a little faster or slower
// than the reader's. So the reader first lets a small reserve build up and only then gives out
// frames; after running dry it waits for the reserve again, and for twice as much as before (up to
// a limit): a producer that came that late once (a busy machine) will again. A reserve that went
// unused for half a minute shrinks back step by step. Once a second the reader looks at the least
// that remained in the buffer after a block was taken: far above the reserve in two seconds in a
// row (the producer runs fast), single frames are dropped; far below in two seconds in a row (it
// runs slow), single frames are repeated, spread out over the next second and never more than an
// eighth of a percent. One second alone outside the marks is a block that came late (or early), not
// drift: the next blocks bring the fill back by themselves, and correcting it would bend the pitch
// for nothing. Only a backlog of half a second beyond the reserve (the reader did not read for a
// while) is cut in one step.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace velmora::pulse {

class ReservePacer {
  public:
    struct Limits {
        size_t reserve;      // kept in the buffer after a block was taken, at first
        size_t max_reserve;  // the most the reserve grows to after running dry
        size_t low, high;    // least fill after a block outside these twice in a row gets corrected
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
    void new_period() {
        frames_out_ = 0;
        least_after_ = std::numeric_limits<size_t>::max();
    }
    // Starts over without a correction and without a previous period to compare with.
    void restart_periods() {
        steps_ = 0;
        last_side_ = 0;
        new_period();
    }
    void plan_next_period();

    // The correction marks for the present reserve.
    size_t low() const { return limits_.low * reserve_ / limits_.reserve; }
    size_t high() const { return limits_.high * reserve_ / limits_.reserve; }

    Limits limits_;
    size_t reserve_ = limits_.reserve;
    size_t calm_periods_ = 0;  // periods in a row without running dry
    bool primed_ = false;
    size_t frames_out_ = 0;
    size_t least_after_ = std::numeric_limits<size_t>::max();
    int last_side_ = 0;  // the previous period's least fill: +1 above the high mark, -1 below the low
    long steps_ = 0;     // > 0: frames still to drop, < 0: frames still to repeat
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
    least_after_ = std::min(least_after_, available - wanted);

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
