// Finds holes and jumps in recorded tones: the mixed sources of a capture, each a sine of its own
// frequency, examined in windows of 20 ms every millisecond.
//
// The frequencies are odd multiples of 50 Hz, 200 Hz apart or more, so a (Hann) window of 20 ms
// holds whole cycles of every tone and measures each tone's amplitude apart from the others. A hole
// of 1 ms in the middle of a window costs it 10 % of a tone's amplitude; a jump of the phase inside
// a window makes its two parts cancel partly; a window 20 ms later shows the phase moved. The drift
// correction's single frames (one in 400 at most) cost far less and move the phase by a few
// hundredths of a turn. 10 ms of a tone are a whole number of half cycles, so a dropped 10 ms block
// shows as well.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <string>
#include <vector>

namespace velmora::testing {

struct GapReport {
    size_t windows = 0;
    std::vector<std::string> faults;  // "hole or jump of 440 Hz at 1.234 s", ...
};

class GapDetector {
  public:
    // `freqs`: odd multiples of 50 Hz up to about 1 kHz (higher ones move their phase too much with
    // each corrected frame).
    GapDetector(std::vector<double> freqs, double rate) : freqs_(std::move(freqs)), rate_(rate) {
        const size_t window = this->window();
        for (double f : freqs_) {
            std::vector<std::complex<double>> b(window);
            for (size_t k = 0; k < window; ++k) {
                const double hann = std::pow(std::sin(M_PI * double(k) / double(window)), 2);
                b[k] = hann * std::polar(4.0 / double(window), -2 * M_PI * f / rate_ * double(k));
            }
            basis_.push_back(std::move(b));
        }
    }

    // The amplitude and phase of each tone in the window starting at `start`.
    std::vector<std::complex<double>> measure(const std::vector<float>& x, size_t start) const {
        std::vector<std::complex<double>> out;
        for (size_t t = 0; t < freqs_.size(); ++t) {
            std::complex<double> sum = 0;
            for (size_t k = 0; k < basis_[t].size(); ++k) sum += double(x[start + k]) * basis_[t][k];
            // Against one reference for the whole recording, so that phases of windows compare.
            out.push_back(sum *
                          std::polar(1.0, -2 * M_PI * std::fmod(freqs_[t] * double(start) / rate_, 1.0)));
        }
        return out;
    }

    // Examines `x` (one channel) from `skip` frames on. A tone's level is the median over all windows.
    GapReport examine(const std::vector<float>& x, size_t skip = 0) const {
        GapReport report;
        const size_t window = this->window(), hop = size_t(rate_ / 1000);
        std::vector<std::vector<std::complex<double>>> m;
        for (size_t start = skip; start + window <= x.size(); start += hop) m.push_back(measure(x, start));
        report.windows = m.size();
        if (m.empty()) return report;
        for (size_t t = 0; t < freqs_.size(); ++t) {
            std::vector<double> levels;
            for (auto& w : m) levels.push_back(std::abs(w[t]));
            std::nth_element(levels.begin(), levels.begin() + long(levels.size() / 2), levels.end());
            const double level = levels[levels.size() / 2];
            const size_t apart = window / hop;
            for (size_t i = 0; i < m.size(); ++i) {
                const bool low = std::abs(m[i][t]) < 0.95 * level;
                const bool moved = i >= apart && std::abs(std::arg(m[i][t] / m[i - apart][t])) > 0.5;
                if (!low && !moved) continue;
                report.faults.push_back((low ? "hole or jump of " : "phase jump of ") +
                                        std::to_string(int(freqs_[t])) + " Hz at " +
                                        std::to_string(double(skip + i * hop) / rate_).substr(0, 6) + " s");
                i += apart;  // one report per fault
            }
        }
        return report;
    }

    size_t window() const { return size_t(rate_ / 50); }

  private:
    std::vector<double> freqs_;
    double rate_;
    std::vector<std::vector<std::complex<double>>> basis_;  // per tone: Hann window times e^(-iwk)
};

}  // namespace velmora::testing
