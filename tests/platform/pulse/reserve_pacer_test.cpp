// Reading a buffer filled on another clock: a producer delivering 10 ms blocks at its own pace, with
// its own lateness, and a reader taking 10 ms blocks at 48 kHz. Every frame carries its number, so
// the output shows each hole, each jump and each dropped or repeated frame.
#include "platform/pulse/reserve_pacer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <random>
#include <vector>

namespace velmora::pulse {
namespace {

constexpr size_t kBlock = 480;  // 10 ms

// The reader's side of a read: copies each stretch the pacer gives out.
auto copy_runs(std::vector<float>& out, const std::deque<float>& buffer) {
    return [&](size_t src, size_t dst, size_t count) {
        for (size_t i = 0; i < count; ++i) out[dst + i] = buffer[src + i];
    };
}

struct PacedRun {
    size_t holes = 0;                 // output frames left empty after the first frame came out
    size_t jumps = 0;                 // frames whose number is not 0, 1 or 2 above the one before
    size_t closest_steps = SIZE_MAX;  // least distance in frames between two drops or repeats
    size_t most_buffered = 0;         // largest fill after a block was taken
    ReservePacer pacer{48000};
};

struct Scenario {
    double seconds = 60;
    double ratio = 1.0;        // the producer's clock against the reader's (1.001 = 0.1 % fast)
    int late_ms = 0;           // each delivery arrives up to this much late (uniform)
    int spike_gap_min_ms = 0;  // now and then (this far apart) one block arrives ...
    int spike_gap_max_ms = 0;
    int spike_min_ms = 0;  // ... this much late on top (a busy machine)
    int spike_max_ms = 0;
    bool spike_on_look = false;  // ... the one due just before every third look at the fill instead
    int pause_at_ms = -1;        // the reader reads nothing from here on ...
    int pause_ms = 0;            // ... for this long
    size_t burst = kBlock;       // frames the producer delivers at once
    size_t take = kBlock;        // frames the reader takes at once, as often as its clock has them
};

// The buffer holds consecutive frame numbers, so it is kept as the first number and a count, and the
// output is checked stretch by stretch: ten simulated minutes take a moment only.
PacedRun simulate(const Scenario& sc) {
    PacedRun run;
    std::mt19937 random(7), spikes(11);
    std::uniform_int_distribution<int> late(0, sc.late_ms);
    std::uniform_int_distribution<int> spike_gap(sc.spike_gap_min_ms, sc.spike_gap_max_ms);
    std::uniform_int_distribution<int> spike_late(sc.spike_min_ms, sc.spike_max_ms);
    const size_t period = ReservePacer::limits_for_rate(48000).period;
    size_t front = 0, buffered = 0;
    std::deque<double> due;  // arrival times of the producer's blocks, in ms
    const double block_ms = double(sc.burst) / 48.0 / sc.ratio;
    const double take_ms = double(sc.take) / 48.0;
    double next_spike = sc.spike_gap_max_ms > 0 && !sc.spike_on_look ? spike_gap(spikes) : INFINITY;
    bool looks_known = false;
    long taken_blocks = 0, produced_blocks = 0;
    bool started = false;
    size_t last = 0, since_step = SIZE_MAX / 2, out_frames = 0;
    const int end_ms = int(sc.seconds * 1000);
    for (int t = 0; t < end_ms; ++t) {
        while (produced_blocks * block_ms <= t) {
            const double at = produced_blocks * block_ms;
            double arrives = at + late(random);
            if (at >= next_spike) {
                arrives += spike_late(spikes);
                next_spike = sc.spike_on_look ? next_spike + 3 * double(period) / 48.0
                                              : next_spike + spike_gap(spikes);
            }
            due.push_back(arrives);
            ++produced_blocks;
        }
        // Blocks arrive in order: a late one holds back those behind it.
        while (!due.empty() && due.front() <= t) {
            due.pop_front();
            buffered += sc.burst;
        }
        if (taken_blocks * take_ms > t) continue;
        ++taken_blocks;
        if (t >= sc.pause_at_ms && t < sc.pause_at_ms + sc.pause_ms) continue;
        auto step = run.pacer.read(buffered, sc.take, [&](size_t src, size_t, size_t count) {
            const size_t first = front + src;
            if (started) {
                if (first == last || first == last + 2) {
                    run.closest_steps = std::min(run.closest_steps, out_frames - since_step);
                    since_step = out_frames;
                } else if (first != last + 1) {
                    ++run.jumps;
                }
            }
            started = true;
            out_frames += count;
            last = first + count - 1;
        });
        if (started) run.holes += sc.take - step.produced;
        if (sc.spike_on_look && step.produced > 0 && !looks_known) {
            // The fill is looked at after every period of output frames, counted from the first read:
            // the late block is the one due within the block before the read that looks.
            looks_known = true;
            next_spike = t + double(period - sc.take) / 48.0 - block_ms;
        }
        front += step.consumed;
        buffered -= step.consumed;
        run.most_buffered = std::max(run.most_buffered, buffered);
    }
    return run;
}

TEST(ReservePacer, KeepsTheAudioWholeAcrossLatenessAndDrift) {
    struct Case {
        const char* what;
        double ratio;
        int late_ms;
        size_t burst = kBlock;
        size_t take = kBlock;
    } cases[] = {
        {"same clock, punctual", 1.0, 0},
        {"same clock, blocks up to 20 ms late", 1.0, 20},
        {"producer 0.1 % fast, 15 ms late", 1.001, 15},
        {"producer 0.1 % slow, 15 ms late", 0.999, 15},
        {"producer 0.12 % fast", 1.0012, 5},
        {"producer 0.12 % slow", 0.9988, 5},
        {"reader in 20 ms blocks, producer 0.1 % slow, 10 ms late", 0.999, 10, kBlock, 2 * kBlock},
        {"reader in 40 ms blocks, producer 0.1 % fast, 10 ms late", 1.001, 10, kBlock, 4 * kBlock},
        // A sound server that runs a larger processing quantum hands on its audio in bursts.
        {"same clock, bursts of 1024 frames", 1.0, 5, 1024},
        {"producer 0.1 % slow, bursts of 1024 frames", 0.999, 5, 1024},
        {"same clock, both sides in bursts of 1024 frames", 1.0, 5, 1024, 1024},
        {"producer 0.1 % fast, both sides in bursts of 1024 frames", 1.001, 5, 1024, 1024},
    };
    for (const Case& c : cases) {
        PacedRun run = simulate({.ratio = c.ratio, .late_ms = c.late_ms, .burst = c.burst, .take = c.take});
        EXPECT_EQ(run.holes, 0u) << c.what;
        EXPECT_EQ(run.jumps, 0u) << c.what;
        EXPECT_EQ(run.pacer.underruns(), 0u) << c.what;
        EXPECT_EQ(run.pacer.cut(), 0u) << c.what;
        // The fill stays near the reserve: latency does not grow with the drift.
        EXPECT_LT(run.most_buffered, 48u * (50 + 10 + size_t(c.late_ms)) + c.burst) << c.what;
        // Drift is corrected by about as many single frames as it amounts to, never in bunches.
        const double drift_frames = std::fabs(c.ratio - 1.0) * 48000 * 60;
        const size_t steps = run.pacer.dropped() + run.pacer.repeated();
        EXPECT_LE(double(steps), drift_frames + 48 * 40) << c.what;
        // Never against the drift, but to fill a reserve that grew (blocks came late) and to lift a
        // fill that started a block low (the first blocks came just after the reads).
        const size_t grown = run.pacer.reserve() - ReservePacer::limits_for_rate(48000).reserve;
        if (c.ratio > 1.0) {
            EXPECT_LE(run.pacer.repeated(), grown + c.burst) << c.what;
        }
        if (c.ratio < 1.0) {
            EXPECT_EQ(run.pacer.dropped(), 0u) << c.what;
        }
        if (steps > 1) {
            EXPECT_GE(run.closest_steps, 800u) << c.what;
        }
    }
}

// Two sound cards' clocks differ by tens to hundreds of ppm, and a busy machine delays a block now
// and then. Drift is a rate the reader has to follow; a late block is a dip the next blocks make up.
// Ten minutes a case, so that the producer's blocks slide through every phase against the reads
// (every 10 s at 1000 ppm, every 200 s at 50 ppm) and each phase meets late blocks.
TEST(ReservePacer, FollowsDriftAndAbsorbsLateBlocksWithoutHoles) {
    struct Range {
        int min = 0, max = 0;
    };
    struct Case {
        double ppm;
        Range spike_gap_ms, spike_ms;
        bool spike_on_look = false;
    };
    std::vector<Case> cases;
    for (double ppm : {0.0, 50.0, -50.0, 100.0, -100.0, 500.0, -500.0, 1000.0, -1000.0}) {
        cases.push_back({ppm, {}, {}});
        cases.push_back({ppm, {2000, 3000}, {15, 22}});
    }
    cases.push_back({0, {3000, 3000}, {20, 20}});
    cases.push_back({0, {2500, 2500}, {22, 22}});
    // A late block whose dip spans the look at the fill is seen in two looks in a row.
    cases.push_back({0, {}, {15, 22}, true});
    cases.push_back({-100, {}, {15, 22}, true});
    for (const Case& c : cases) {
        PacedRun run = simulate({.seconds = 600,
                                 .ratio = 1.0 + c.ppm * 1e-6,
                                 .late_ms = 2,
                                 .spike_gap_min_ms = c.spike_gap_ms.min,
                                 .spike_gap_max_ms = c.spike_gap_ms.max,
                                 .spike_min_ms = c.spike_ms.min,
                                 .spike_max_ms = c.spike_ms.max,
                                 .spike_on_look = c.spike_on_look});
        const ReservePacer& p = run.pacer;
        char what[160];
        if (c.spike_ms.max == 0) {
            std::snprintf(what, sizeof what, "%+.0f ppm, jitter only", c.ppm);
        } else if (c.spike_on_look) {
            std::snprintf(what, sizeof what, "%+.0f ppm, a block %d-%d ms late on every third look", c.ppm,
                          c.spike_ms.min, c.spike_ms.max);
        } else {
            std::snprintf(what, sizeof what, "%+.0f ppm, a block %d-%d ms late every %.1f-%.1f s", c.ppm,
                          c.spike_ms.min, c.spike_ms.max, c.spike_gap_ms.min / 1000.0,
                          c.spike_gap_ms.max / 1000.0);
        }
        std::printf("%-56s holes %6zu underruns %zu repeated %5zu dropped %5zu reserve %zu\n", what,
                    run.holes, p.underruns(), p.repeated(), p.dropped(), p.reserve());
        EXPECT_EQ(run.holes, 0u) << what;
        EXPECT_EQ(p.underruns(), 0u) << what;
        EXPECT_EQ(run.jumps, 0u) << what;
        EXPECT_EQ(p.cut(), 0u) << what;
        if (p.dropped() + p.repeated() > 1) {
            EXPECT_GE(run.closest_steps, 800u) << what;
        }
        if (c.ppm == 0) {
            // On the reader's own clock late blocks may grow the reserve once, never be corrected
            // for again and again.
            EXPECT_LE(p.dropped() + p.repeated(), 25u * 48) << what;
        }
    }
}

TEST(ReservePacer, NothingComesOutBeforeTheReserve) {
    ReservePacer pacer(48000);  // reserve 25 ms = 1200 frames
    size_t calls = 0;
    auto add = [&](size_t, size_t, size_t) { ++calls; };
    EXPECT_EQ(pacer.read(1679, kBlock, add).produced, 0u);
    EXPECT_EQ(calls, 0u);
    auto step = pacer.read(1680, kBlock, add);
    EXPECT_EQ(step.produced, kBlock);
    EXPECT_EQ(step.consumed, kBlock);
    EXPECT_TRUE(pacer.primed());
}

TEST(ReservePacer, RunningDryGivesWhatIsThereAndBuildsTheReserveAgain) {
    ReservePacer pacer(48000);
    std::vector<size_t> got;
    auto add = [&](size_t src, size_t, size_t count) {
        for (size_t i = 0; i < count; ++i) got.push_back(src + i);
    };
    ASSERT_EQ(pacer.read(1680, kBlock, add).produced, kBlock);
    auto dry = pacer.read(100, kBlock, add);
    EXPECT_EQ(dry.produced, 100u);
    EXPECT_EQ(dry.consumed, 100u);
    EXPECT_EQ(got.back(), 99u);
    EXPECT_EQ(pacer.underruns(), 1u);
    EXPECT_EQ(pacer.read(1680, kBlock, add).produced, 0u) << "a reserve twice as large first";
    EXPECT_EQ(pacer.reserve(), 2400u);
    EXPECT_EQ(pacer.read(2880, kBlock, add).produced, kBlock);
    ASSERT_EQ(pacer.read(100, kBlock, add).produced, 100u);
    ASSERT_EQ(pacer.read(100000, kBlock, add).produced, kBlock);
    EXPECT_EQ(pacer.reserve(), 4800u);
    ASSERT_EQ(pacer.read(100, kBlock, add).produced, 100u);
    EXPECT_EQ(pacer.reserve(), 9600u) << "200 ms at most";
    EXPECT_EQ(pacer.underruns(), 3u);
}

// The reserve follows the lateness really seen: a dip deep into it grows it before the buffer runs
// dry, and it shrinks only once the dips of the last minute would be covered by the smaller one.
TEST(ReservePacer, TheReserveFollowsTheDipsOfTheLastMinute) {
    ReservePacer pacer(48000);  // reserve 25 ms = 1200 frames, a look every 100 blocks
    auto add = [](size_t, size_t, size_t) {};
    // Ten-millisecond blocks, each leaving `fill` frames behind, one left at `dip_fill` every
    // `dip_every` blocks.
    auto seconds = [&](int n, size_t fill, int dip_every = 0, size_t dip_fill = 0) {
        for (int i = 1; i <= n * 100; ++i) {
            const bool dip = dip_every > 0 && i % dip_every == dip_every / 2;
            pacer.read(kBlock + (dip ? dip_fill : fill), kBlock, add);
        }
    };
    seconds(5, 1200);
    EXPECT_EQ(pacer.reserve(), 1200u);
    seconds(3, 1200, 300, 300);  // a block 19 ms late: a dip to a quarter is still covered
    EXPECT_EQ(pacer.reserve(), 1200u);
    seconds(3, 1200, 300, 200);  // 21 ms: less than a quarter left
    EXPECT_GT(pacer.reserve(), 1200u * 3 / 2);
    const size_t grown = pacer.reserve();

    // Late blocks every 3 s for five minutes: the reserve stays as it grew, without running dry.
    seconds(300, 1200, 300, 200);
    EXPECT_EQ(pacer.reserve(), grown);
    EXPECT_EQ(pacer.underruns(), 0u);

    // Once they stop it shrinks by a quarter after a minute, and a minute later once more.
    seconds(50, 1200);
    EXPECT_EQ(pacer.reserve(), grown);
    seconds(20, 1200);
    EXPECT_EQ(pacer.reserve(), grown * 3 / 4);
    seconds(60, 1200);
    EXPECT_EQ(pacer.reserve(), std::max<size_t>(1200, grown * 9 / 16));
    seconds(300, 1200);
    EXPECT_EQ(pacer.reserve(), 1200u) << "never below where it began";
}

// A reader that stopped reading for a while finds a backlog: cut once to the reserve, then whole.
TEST(ReservePacer, BacklogAfterAPauseIsCutOnceToTheNewest) {
    PacedRun run = simulate({.seconds = 20, .late_ms = 5, .pause_at_ms = 5000, .pause_ms = 1000});
    EXPECT_EQ(run.jumps, 1u);
    EXPECT_EQ(run.holes, 0u);
    EXPECT_GT(run.pacer.cut(), 48000u * 9 / 10);
    EXPECT_EQ(run.pacer.underruns(), 0u);
    EXPECT_LT(run.most_buffered, 48u * 300) << "the cut keeps the newest";
}

// A block far later than the reserve covers: one hole, then the reserve is built anew.
TEST(ReservePacer, OneVeryLateBlockCostsOneHoleOnly) {
    ReservePacer pacer(48000);
    std::deque<float> buffer;
    float next = 0;
    auto deliver = [&](size_t frames) {
        for (size_t i = 0; i < frames; ++i) buffer.push_back(next++);
    };
    size_t holes = 0, out_frames = 0;
    float last = -1;
    auto read = [&] {
        std::vector<float> out(kBlock, NAN);
        auto st = pacer.read(buffer.size(), kBlock, copy_runs(out, buffer));
        buffer.erase(buffer.begin(), buffer.begin() + long(st.consumed));
        for (float v : out) {
            if (std::isnan(v)) {
                holes += out_frames > 0;
                continue;
            }
            if (last >= 0) {
                EXPECT_EQ(v, last + 1);
            }
            last = v;
            ++out_frames;
        }
    };
    for (int i = 0; i < 100; ++i) {
        deliver(kBlock);
        read();
    }
    read();
    read();
    read();
    read();  // four blocks without delivery: the reserve (2.5 blocks) runs out
    for (int i = 0; i < 100; ++i) {
        if (i == 0) deliver(4 * kBlock);
        deliver(kBlock);
        read();
    }
    EXPECT_EQ(pacer.underruns(), 1u);
    EXPECT_GT(holes, 0u);
    EXPECT_LT(holes, 3 * kBlock);
    EXPECT_EQ(last, next - 1 - float(buffer.size()));
}

}  // namespace
}  // namespace velmora::pulse
