// A player that talks to PipeWire directly (pw-play from pipewire-bin, not libpulse): its stream
// carries no process id, only its client does. For tests beside tests/support/with-pipewire.sh.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace velmora::testing {

// Writes a WAV file (16-bit stereo, 48000 Hz) holding a sine of `freq` Hz for `seconds`.
inline std::string write_tone_wav(double freq, double seconds, double amp = 0.5) {
    const std::string path =
        std::string(std::getenv("XDG_RUNTIME_DIR")) + "/tone-" + std::to_string(int(freq)) + ".wav";
    const uint32_t rate = 48000, frames = uint32_t(seconds * rate), bytes = frames * 4;
    std::vector<int16_t> samples(size_t{frames} * 2);
    for (uint32_t f = 0; f < frames; ++f)
        samples[2 * f] = samples[2 * f + 1] =
            int16_t(std::lround(amp * 32767 * std::sin(2 * M_PI * freq * f / rate)));
    FILE* out = std::fopen(path.c_str(), "wb");
    EXPECT_TRUE(out) << path;
    auto u32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, out); };
    auto u16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, out); };
    std::fwrite("RIFF", 1, 4, out);
    u32(36 + bytes);
    std::fwrite("WAVEfmt ", 1, 8, out);
    u32(16);
    u16(1);  // PCM
    u16(2);
    u32(rate);
    u32(rate * 4);
    u16(4);
    u16(16);
    std::fwrite("data", 1, 4, out);
    u32(bytes);
    std::fwrite(samples.data(), 2, samples.size(), out);
    std::fclose(out);
    return path;
}

// pw-play of a tone file, for the length of a test. With `hold` the process waits until go() before
// it becomes pw-play (same pid), so that a capture can be set up on it first.
class DirectPlayer {
  public:
    DirectPlayer(const std::string& wav, const char* sink, bool hold = false) {
        int go[2];
        EXPECT_EQ(pipe(go), 0);
        pid_ = fork();
        if (pid_ == 0) {
            close(go[1]);
            char c;
            if (hold && read(go[0], &c, 1) != 1) _exit(1);
            execlp("pw-play", "pw-play", "--target", sink, wav.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(go[0]);
        go_ = go[1];
    }
    ~DirectPlayer() {
        if (go_ >= 0) close(go_);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    DirectPlayer(const DirectPlayer&) = delete;
    DirectPlayer& operator=(const DirectPlayer&) = delete;

    void go() {
        EXPECT_EQ(write(go_, "x", 1), 1);
        close(go_);
        go_ = -1;
    }
    uint32_t pid() const { return static_cast<uint32_t>(pid_); }

  private:
    pid_t pid_ = -1;
    int go_ = -1;
};

}  // namespace velmora::testing
