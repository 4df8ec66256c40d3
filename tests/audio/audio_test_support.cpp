/*
 * Generates test tones, feeds them block by block to an encoder thread, and measures what comes
 * out of decoders run as shell commands. Both feeding functions share one send loop and differ in
 * who ends the stream: one closes the input and joins the thread, the other waits for the thread
 * to end by itself. Temporary folders and the log capture undo their changes in their destructors.
 * The log capture redirects standard error and changes environment variables for the whole
 * process, so overlapping captures must end in reverse order.
 */
#include "audio_test_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "common/log.h"

namespace velmora::test {

// The phase comes from the frame index, so no rounding error builds up over long signals. With
// 12000 Hz at a rate of 48000 and amplitude 0.5 the frames are about 0, 0.5, 0, -0.5.
std::vector<float> sine(double hz, uint32_t rate, uint16_t channels, size_t frames, float amplitude) {
    std::vector<float> out(frames * channels);
    for (size_t f = 0; f < frames; ++f) {
        const float v = amplitude * float(std::sin(2.0 * M_PI * hz * double(f) / double(rate)));
        for (uint16_t c = 0; c < channels; ++c) out[f * channels + c] = v;
    }
    return out;
}

namespace {

// Sends `samples` in blocks, waiting whenever the input channel is full; false when the encoder thread
// has ended (its input channel is gone) before all were sent.
bool send_blocks(EncoderHandle& handle, const std::vector<float>& samples, uint16_t channels,
                 size_t block_frames) {
    const size_t block_samples = block_frames * channels;
    // The last block may be shorter: 1000 frames in blocks of 480 go out as 480, 480 and 40. A
    // block size of zero would never advance.
    for (size_t at = 0; at < samples.size(); at += block_samples) {
        const size_t end = std::min(samples.size(), at + block_samples);
        AudioBlock block{std::vector<float>(samples.begin() + at, samples.begin() + end), channels};
        while (true) {
            const SendStatus sent = handle.input.try_send(block);
            if (sent == SendStatus::Ok) break;
            if (sent == SendStatus::Disconnected) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

}  // namespace

void encode_all(std::unique_ptr<EncoderHandle> handle, const std::vector<float>& samples, uint16_t channels,
                size_t block_frames) {
    if (!send_blocks(*handle, samples, channels, block_frames))
        throw std::runtime_error("encoder thread ended early");
    handle->input = Sender<AudioBlock>{};  // the thread drains the queue and ends
    // The sender has to be replaced before this join, or the thread would keep waiting for more
    // input and the join would hang.
    if (handle->thread.joinable()) handle->thread.join();
    drop_encoder_handle(std::move(handle));
}

bool feed_until_ended(EncoderHandle& handle, const std::vector<float>& samples, uint16_t channels,
                      size_t block_frames) {
    if (!send_blocks(handle, samples, channels, block_frames)) return true;
    for (int i = 0; i < 200 && !handle.input.receiver_gone(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Asks once more, so that an end during the last sleep still counts.
    return handle.input.receiver_gone();
}

std::string run(const std::string& command, int* exit_code) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed: " + command);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    const int status = ::pclose(pipe);
    // A command ended by a signal has no exit status and is reported as -1.
    if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

double tone_share(const std::vector<int16_t>& mono, double hz, uint32_t rate) {
    if (mono.empty()) return 0.0;
    // Goertzel at hz, normalised so that a pure tone of that frequency gives its full energy.
    const double w = 2.0 * M_PI * hz / double(rate);
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0, energy = 0;
    for (int16_t x : mono) {
        const double s = double(x) + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
        energy += double(x) * double(x);
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    // A sine of amplitude A over N samples in whole periods has power (A*N/2)^2, which becomes
    // A^2*N/2 here. That is also its summed energy, so the share is 1.
    const double tone_energy = 2.0 * power / double(mono.size());
    // Pure silence has no energy and answers 0 instead of dividing by zero.
    return energy > 0 ? tone_energy / energy : 0.0;
}

std::vector<int16_t> channel_of(const std::vector<int16_t>& interleaved, uint16_t channels,
                                uint16_t channel) {
    std::vector<int16_t> out;
    // With two channels, channel 1 of {1, 2, 3, 4} is {2, 4}. The channel count must not be zero.
    for (size_t i = channel; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
    return out;
}

TempDir::TempDir() {
    // mkdtemp writes the final name over the X characters, so it needs a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-audio-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

LogCapture::LogCapture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-log-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    file_ = pattern;
    // Text still buffered belongs to the old standard error and must leave before descriptor 2 is
    // redirected.
    std::fflush(stderr);
    saved_fd_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
    for (const char* name : {"VELMORA_LOG", "VELMORA_LOG_STYLE"}) {
        const char* value = ::getenv(name);
        // An unset variable is kept as nullopt, apart from an empty one, so the destructor can
        // unset it again.
        saved_env_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("VELMORA_LOG", "info", 1);
    ::setenv("VELMORA_LOG_STYLE", "never", 1);
    log::init_from_env();
}

LogCapture::~LogCapture() {
    std::fflush(stderr);
    ::dup2(saved_fd_, 2);
    ::close(saved_fd_);
    for (const auto& [name, value] : saved_env_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    // Runs after the variables are restored, so the log takes up the earlier settings again.
    log::init_from_env();
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
}

// Reads the file from its start each time, so a test can poll it while the log grows.
std::string LogCapture::text() {
    std::fflush(stderr);
    const auto bytes = read_file(file_);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace velmora::test
