// Runs the test tone player (velmora-tone) for the length of a test, and measures the power of one
// frequency in captured samples.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The wanted tone is there and at least 30 dB above the unwanted one.
inline void expect_tone(const std::vector<float>& samples, double wanted, double unwanted) {
    double a = tone_db(samples, wanted), b = tone_db(samples, unwanted);
    EXPECT_GT(a, -20.0) << "the tone is missing: " << a << " dB";
    EXPECT_GE(a - b, 30.0) << wanted << " Hz at " << a << " dB, " << unwanted << " Hz at " << b << " dB";
}

}  // namespace velmora::testing
