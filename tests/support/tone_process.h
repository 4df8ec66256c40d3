// Runs the test tone player (velmora-tone) for the length of a test, and measures the power of one
// frequency in captured samples.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

class ToneProcess {
  public:
    // `tool` is the path of velmora-tone; `args` its options ("--sink", "velmora_f32", ...). Returns
    // once the player's stream exists, and after `settle` more (time for a sink to render).
    ToneProcess(const std::string& tool, std::vector<std::string> args,
                std::chrono::milliseconds settle = std::chrono::milliseconds(0)) {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(tool.c_str()));
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(tool.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        EXPECT_EQ(line.rfind("ready ", 0), 0u) << "the tone player did not start: \"" << line << "\"";
        std::this_thread::sleep_for(settle);
    }
    ~ToneProcess() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    ToneProcess(const ToneProcess&) = delete;
    ToneProcess& operator=(const ToneProcess&) = delete;

    uint32_t pid() const { return static_cast<uint32_t>(pid_); }

  private:
    pid_t pid_ = -1;
};

// Power of one frequency in 48 kHz samples (Goertzel), in dB relative to full scale squared.
inline double tone_db(const std::vector<float>& x, double freq) {
    double w = 2 * M_PI * freq / 48000.0;
    double coeff = 2 * std::cos(w), s1 = 0, s2 = 0;
    for (float v : x) {
        double s0 = v + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    double n = static_cast<double>(x.size());
    return 10 * std::log10(power / (n * n) + 1e-20);
}

// The level of one frequency in each window of 20 ms of 48 kHz samples, on tone_db's scale (a sine
// of amplitude A reads 20 log10(A / 2)). The windows are Hann-weighted, so that another tone 200 Hz
// or more away, or a hole in a neighbouring window, does not reach the reading.
inline std::vector<double> tone_db_windows(const std::vector<float>& x, double freq) {
    constexpr size_t kWindow = 960;
    std::vector<double> levels;
    for (size_t start = 0; start + kWindow <= x.size(); start += kWindow) {
        double re = 0, im = 0;
        for (size_t k = 0; k < kWindow; ++k) {
            const double hann = std::pow(std::sin(M_PI * double(k) / double(kWindow)), 2);
            const double phase = 2 * M_PI * freq / 48000.0 * double(k);
            re += hann * x[start + k] * std::cos(phase);
            im -= hann * x[start + k] * std::sin(phase);
        }
        const double amplitude = 4 * std::hypot(re, im) / double(kWindow);
        levels.push_back(20 * std::log10(amplitude / 2 + 1e-10));
    }
    return levels;
}

inline double median_of(std::vector<double> values) {
    if (values.empty()) return -200;
    std::nth_element(values.begin(), values.begin() + long(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// The wanted tone is there and at least 30 dB above the unwanted one. Judged in windows of 20 ms, as
// the gap cases judge a recording: on a busy machine a capture may lose moments (a block that comes
// late and is dropped, the tone going on with its phase moved) and a player may run dry for a moment,
// and each such moment spoils the windows it falls in, where one reading over the whole stretch would
// read the tone low as a whole. So the wanted tone must stand above -20 dB in most windows, and the
// levels compared are the medians over the windows.
inline void expect_tone(const std::vector<float>& samples, double wanted, double unwanted) {
    const std::vector<double> a = tone_db_windows(samples, wanted), b = tone_db_windows(samples, unwanted);
    const auto present = std::count_if(a.begin(), a.end(), [](double level) { return level > -20.0; });
    const double a_median = median_of(a), b_median = median_of(b);
    EXPECT_TRUE(!a.empty() && size_t(present) * 2 > a.size())
        << "the tone is missing: above -20 dB in " << present << " of " << a.size()
        << " windows of 20 ms (median " << a_median << " dB)";
    EXPECT_GE(a_median - b_median, 30.0)
        << wanted << " Hz at " << a_median << " dB, " << unwanted << " Hz at " << b_median << " dB (medians)";
}

// A new capture, or one whose stream has just moved, takes a moment before the stream's audio reaches
// it, longer on a busy machine: `listen(frames)` (the next frames of what it delivers) is asked until
// the wanted tone turns up, ten seconds at most, and then the next second carries it alone.
template <class Listen>
void await_then_expect_tone(Listen listen, double wanted, double unwanted) {
    bool heard = false;
    for (int i = 0; i < 100 && !heard; ++i) heard = median_of(tone_db_windows(listen(4800), wanted)) > -20.0;
    ASSERT_TRUE(heard) << wanted << " Hz never reached the capture";
    expect_tone(listen(48000), wanted, unwanted);
}

}  // namespace velmora::testing
