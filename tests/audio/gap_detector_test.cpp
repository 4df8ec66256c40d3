// The gap detector of the mixer's recordings finds what it is there for, and lets the drift
// correction's single frames pass.
#include "gap_detector.h"

#include <gtest/gtest.h>

namespace velmora::testing {
namespace {

// Sums one sine per frequency at 48 kHz. The added `f` is a phase offset in radians, so the tones
// do not all start at zero together. The sum never exceeds `amp` times the number of tones.
std::vector<float> tones(const std::vector<double>& freqs, size_t frames, double amp) {
    std::vector<float> x(frames);
    for (size_t n = 0; n < frames; ++n) {
        double v = 0;
        for (double f : freqs) v += amp * std::sin(2 * M_PI * f * double(n) / 48000 + f);
        x[n] = float(v);
    }
    return x;
}

TEST(GapDetector, FindsHolesAndJumpsButNotSingleFrames) {
    const std::vector<std::vector<double>> sets = {{450}, {450, 650, 850, 1050}};
    for (const auto& freqs : sets) {
        GapDetector detector(freqs, 48000);
        // The tones share a peak of 0.8: one tone gets 0.8, four get 0.2 each.
        const double amp = 0.8 / double(freqs.size());
        const std::vector<float> clean = tones(freqs, 96000, amp);
        EXPECT_TRUE(detector.examine(clean).faults.empty()) << freqs.size() << " tones, clean";

        // Drift correction: one frame dropped, or repeated, every 400 frames.
        for (int direction : {1, -1}) {
            std::vector<float> stepped;
            for (long n = 0, src = 0; stepped.size() < 48000; ++n, ++src) {
                // At n = 399, +1 moves `src` from 399 to 400 and drops frame 399, while -1 moves
                // it to 398 and repeats that frame. The 120 steps take `src` no further than
                // 48119, well inside `clean`.
                if (n % 400 == 399) src += direction;
                stepped.push_back(clean[size_t(src)]);
            }
            auto r = detector.examine(stepped);
            EXPECT_TRUE(r.faults.empty()) << freqs.size() << " tones, steps " << direction << ": "
                                          << (r.faults.empty() ? "" : r.faults[0]);
        }

        struct Fault {
            const char* what;
            size_t hole, jump;
        } faults[] = {
            {"1 ms hole", 48, 0}, {"8 ms hole", 384, 0}, {"jump of 24", 0, 24}, {"jump of 480", 0, 480}};
        for (const Fault& f : faults) {
            // Steps of 37 frames put the fault at 14 places, at different phases of the tones.
            for (size_t at = 24000; at < 24500; at += 37) {
                std::vector<float> x(clean.begin(), clean.begin() + long(at));
                x.insert(x.end(), f.hole, 0.0f);
                // After a hole the tone resumes at the frame where it stopped, while a jump leaves
                // out `f.jump` frames.
                x.insert(x.end(), clean.begin() + long(at + f.jump), clean.begin() + 72000);
                EXPECT_FALSE(detector.examine(x).faults.empty())
                    << freqs.size() << " tones, " << f.what << " at " << at;
            }
        }
    }
}

}  // namespace
}  // namespace velmora::testing
