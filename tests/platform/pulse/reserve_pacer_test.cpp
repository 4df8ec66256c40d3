// Reading a buffer filled on another clock: a producer delivering 10 ms blocks at its own pace, with
// its own lateness, and a reader taking 10 ms blocks at 48 kHz. Every frame carries its number, so
// the output shows each hole, each jump and each dropped or repeated frame.
#include "platform/pulse/reserve_pacer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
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
    double ratio = 1.0;     // the producer's clock against the reader's (1.001 = 0.1 % fast)
    int late_ms = 0;        // each delivery arrives up to this much late (uniform)
    int spike_every = 0;    // every this many blocks one arrives ...
    int spike_ms = 0;       // ... this much late on top (a busy machine now and then)
    int pause_at_ms = -1;   // the reader reads nothing from here on ...
    int pause_ms = 0;       // ... for this long
    size_t burst = kBlock;  // frames the producer delivers at once
    size_t take = kBlock;   // frames the reader takes at once, as often as its clock has them
};

PacedRun simulate(const Scenario& sc) {
    PacedRun run;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> late(0, sc.late_ms);
    std::deque<float> buffer;
    std::deque<int> due;  // arrival times of the producer's blocks, in ms
    float next = 0;
    const double block_ms = double(sc.burst) / 48.0 / sc.ratio;
    const double take_ms = double(sc.take) / 48.0;
    int taken_blocks = 0;
    int produced_blocks = 0;
    bool started = false;
    float last = -1;
    size_t since_step = SIZE_MAX / 2, out_frames = 0;
    const int end_ms = int(sc.seconds * 1000);
    for (int t = 0; t < end_ms; ++t) {
        while (produced_blocks * block_ms <= t) {
            const bool spike = sc.spike_every > 0 && produced_blocks % sc.spike_every == sc.spike_every - 1;
            due.push_back(int(produced_blocks * block_ms) + late(random) + (spike ? sc.spike_ms : 0));
            ++produced_blocks;
        }
        // Blocks arrive in order: a late one holds back those behind it.
        while (!due.empty() && due.front() <= t) {
            due.pop_front();
            for (size_t i = 0; i < sc.burst; ++i) buffer.push_back(next++);
        }
        if (taken_blocks * take_ms > t) continue;
        ++taken_blocks;
        if (t >= sc.pause_at_ms && t < sc.pause_at_ms + sc.pause_ms) continue;
        std::vector<float> out(sc.take, NAN);
        auto step = run.pacer.read(buffer.size(), sc.take, copy_runs(out, buffer));
        buffer.erase(buffer.begin(), buffer.begin() + long(step.consumed));
        run.most_buffered = std::max(run.most_buffered, buffer.size());
        for (size_t i = 0; i < sc.take; ++i) {
            if (std::isnan(out[i])) {
                if (started) ++run.holes;
                continue;
            }
            started = true;
            ++out_frames;
            if (last >= 0) {
                const float d = out[i] - last;
                if (d == 0 || d == 2) {
                    run.closest_steps = std::min(run.closest_steps, out_frames - since_step);
                    since_step = out_frames;
                } else if (d != 1) {
                    ++run.jumps;
                }
            }
            last = out[i];
        }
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
        if (c.ratio > 1.0) {
            EXPECT_EQ(run.pacer.repeated(), 0u) << c.what;
        }
        if (c.ratio < 1.0) {
            EXPECT_EQ(run.pacer.dropped(), 0u) << c.what;
        }
        if (steps > 1) {
            EXPECT_GE(run.closest_steps, 800u) << c.what;
        }
    }
}

// A block that comes late now and then leaves the fill low for one look, and the next blocks bring
// it back: that is no drift, and repeating frames for it would bend the pitch for a second each time.
TEST(ReservePacer, ABlockLateNowAndThenIsNotTakenForDrift) {
    struct Case {
        const char* what;
        int spike_every;
        int spike_ms;
    } cases[] = {
        {"a block 20 ms late every 3 s", 300, 20},
        {"a block 22 ms late every 2.5 s", 250, 22},
    };
    for (const Case& c : cases) {
        PacedRun run = simulate({.late_ms = 2, .spike_every = c.spike_every, .spike_ms = c.spike_ms});
        EXPECT_EQ(run.holes, 0u) << c.what;
        EXPECT_EQ(run.jumps, 0u) << c.what;
        EXPECT_EQ(run.pacer.underruns(), 0u) << c.what;
        EXPECT_EQ(run.pacer.repeated(), 0u) << c.what;
        EXPECT_EQ(run.pacer.dropped(), 0u) << c.what;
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

    // Half a minute without running dry: the reserve shrinks by a quarter.
    for (int i = 0; i < 30 * 100; ++i) pacer.read(kBlock + 9600, kBlock, add);
    EXPECT_EQ(pacer.reserve(), 7200u);
    EXPECT_EQ(pacer.underruns(), 3u);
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
