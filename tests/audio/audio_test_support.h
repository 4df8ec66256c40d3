// Helpers of the encoder tests: test signals, running the real decoders, tone detection, temporary
// folders and capturing the log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/encoder.h"

namespace velmora::test {

// Interleaved frames of a sine of `hz` on every channel, amplitude `amplitude`.
std::vector<float> sine(double hz, uint32_t rate, uint16_t channels, size_t frames, float amplitude = 0.5f);

// Pushes `samples` (interleaved, `channels` per frame) in blocks of `block_frames` into a started
// encoder, waiting whenever its input channel is full, then releases the input so the thread encodes
// everything queued, and joins it.
void encode_all(std::unique_ptr<EncoderHandle> handle, const std::vector<float>& samples, uint16_t channels,
                size_t block_frames = 480);

// Pushes `samples` like encode_all until the encoder thread ends by itself (its input channel is
// gone) or all are sent; answers whether the thread ended, waiting up to 2 s for it after the last
// block. The handle stays the caller's.
bool feed_until_ended(EncoderHandle& handle, const std::vector<float>& samples, uint16_t channels,
                      size_t block_frames = 480);

// Runs a shell command; answers its standard output and sets `exit_code`.
std::string run(const std::string& command, int* exit_code = nullptr);

std::vector<uint8_t> read_file(const std::filesystem::path& path);

// Share of the signal's energy that lies at `hz` (Goertzel over the samples of one channel): close to
// 1 for a clean tone of that frequency, close to 0 without it.
double tone_share(const std::vector<int16_t>& mono, double hz, uint32_t rate);

// Channel `channel` of interleaved 16-bit samples.
std::vector<int16_t> channel_of(const std::vector<int16_t>& interleaved, uint16_t channels, uint16_t channel);

// A fresh folder below the system's temporary folder, removed with its content when destroyed.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Collects what the log writes to standard error while it lives, with encoder info records enabled.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    std::string text();

  private:
    int saved_fd_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
    std::filesystem::path file_;
};

}  // namespace velmora::test
