// Throughput of the encoder path against the bare encoder library on the same samples, in one run.
//
// MP3: 600 s of 48000 Hz stereo float audio through the real path (input channel, resampling to
// 44100 Hz, 16-bit conversion, LAME, buffered file) against a bare lame_encode_buffer loop on the
// path's own 44100 Hz 16-bit samples with the same settings. Opus: the same input through the real
// path (input channel, 20 ms framing, 16-bit conversion, libopus, Ogg pages, buffered file) against a
// bare opus_encode loop on the same 16-bit frames. Each side runs twice, in the order bare, path, path,
// bare so that a drifting machine load hits both alike, and its faster run counts. Prints the
// throughputs and, last, ratio_opus= and ratio_mp3= (path / bare throughput; the aim is at least
// 0.95). Asserts nothing.
#include <lame/lame.h>
#include <opus/opus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "audio/encoder.h"
#include "audio/mp3_encoder.h"
#include "audio/opus_encoder.h"
#include "audio/resampler.h"
#include "audio/sample_convert.h"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kInputRate = 48000;
constexpr uint16_t kChannels = 2;
constexpr uint32_t kKbps = 128;
constexpr size_t kSeconds = 600;
constexpr size_t kPeriodFrames = 10 * kInputRate;  // the signal repeats every 10 s
constexpr size_t kBlockFrames = 480;               // 10 ms, as the capture delivers

// Something like music: a few partials that drift against each other, plus a little noise.
std::vector<float> make_period() {
    std::vector<float> out(kPeriodFrames * kChannels);
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> noise(-0.02f, 0.02f);
    for (size_t f = 0; f < kPeriodFrames; ++f) {
        const double t = double(f) / kInputRate;
        const double swell = 0.5 + 0.5 * std::sin(2 * M_PI * 0.3 * t);
        const double l = 0.3 * std::sin(2 * M_PI * 220 * t) + 0.2 * swell * std::sin(2 * M_PI * 659.3 * t) +
                         0.1 * std::sin(2 * M_PI * 3520 * t + std::sin(2 * M_PI * 5 * t));
        const double r = 0.3 * std::sin(2 * M_PI * 277.2 * t) +
                         0.2 * (1 - swell) * std::sin(2 * M_PI * 440 * t) +
                         0.1 * std::sin(2 * M_PI * 1760 * t);
        out[2 * f] = float(l) + noise(rng);
        out[2 * f + 1] = float(r) + noise(rng);
    }
    return out;
}

// Calls fn(block) for every 10 ms block of the 600 s input.
template <typename Fn>
void for_each_block(const std::vector<float>& period, Fn&& fn) {
    const size_t per_block = kBlockFrames * kChannels;
    for (size_t round = 0; round < kSeconds * kInputRate / kPeriodFrames; ++round)
        for (size_t at = 0; at < period.size(); at += per_block)
            fn(std::span<const float>(period).subspan(at, std::min(per_block, period.size() - at)));
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Pushes the input through a started encoder as fast as it takes it and waits until it has encoded
// everything. Answers the wall time from the start of the encoder.
double run_path(EncoderCodec codec, EncoderOutput output) {
    static const std::vector<float> period = make_period();
    const auto start = Clock::now();
    auto started = start_encoder_thread(kInputRate, kChannels, kKbps, codec, std::move(output));
    if (!started) {
        std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
        std::exit(1);
    }
    auto handle = std::move(*started);
    for_each_block(period, [&](std::span<const float> samples) {
        AudioBlock block{std::vector<float>(samples.begin(), samples.end()), kChannels};
        while (handle->input.try_send(block) == SendStatus::Full)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    handle->input = Sender<AudioBlock>{};  // the thread encodes what is queued, then ends
    handle->thread.join();
    const double took = seconds_since(start);
    drop_encoder_handle(std::move(handle));
    return took;
}

double mp3_path(const std::filesystem::path& file) {
    return run_path(EncoderCodec::Mp3, EncoderOutput::file(file));
}

double opus_path(const std::filesystem::path& file) {
    return run_path(EncoderCodec::Opus, EncoderOutput::file(file));
}

// The path's own 44100 Hz 16-bit samples, split into left and right, in the path's block sizes.
struct Pcm44100 {
    std::vector<int16_t> left, right;
    std::vector<size_t> block_frames;
};

Pcm44100 prepare_mp3_input() {
    const std::vector<float> period = make_period();
    Pcm44100 pcm;
    LinearResampler resampler(kInputRate, kMp3SampleRate, kChannels);
    std::vector<float> resampled;
    for_each_block(period, [&](std::span<const float> samples) {
        resampled.clear();
        resample_linear_into(resampler, samples, resampled);
        const size_t frames = resampled.size() / kChannels;
        const size_t at = pcm.left.size();
        pcm.left.resize(at + frames);
        pcm.right.resize(at + frames);
        stereo_floats_to_i16(resampled, pcm.left.data() + at, pcm.right.data() + at);
        pcm.block_frames.push_back(frames);
    });
    return pcm;
}

double mp3_bare(const Pcm44100& pcm) {
    const auto start = Clock::now();
    auto lame = LameEncoder::create(kChannels, kKbps);
    std::vector<uint8_t> out(32768);
    size_t at = 0, total = 0;
    for (size_t frames : pcm.block_frames) {
        const int n = lame_encode_buffer(lame->get(), pcm.left.data() + at, pcm.right.data() + at,
                                         int(frames), out.data(), int(out.size()));
        total += size_t(std::max(n, 0));
        at += frames;
    }
    total += size_t(std::max(lame_encode_flush_nogap(lame->get(), out.data(), int(out.size())), 0));
    const double took = seconds_since(start);
    if (total == 0) std::fprintf(stderr, "bare LAME produced nothing\n");
    return took;
}

double opus_bare(const std::vector<int16_t>& period_pcm) {
    const auto start = Clock::now();
    auto codec = OpusCodec::create(kChannels, kKbps);
    std::vector<uint8_t> packet(4000);
    const size_t frame = kOpusFrameSamples * kChannels;
    size_t total = 0;
    for (size_t round = 0; round < kSeconds * kInputRate / kPeriodFrames; ++round)
        for (size_t at = 0; at + frame <= period_pcm.size(); at += frame)
            total += size_t(std::max(opus_encode(codec->get(), period_pcm.data() + at, int(kOpusFrameSamples),
                                                 packet.data(), opus_int32(packet.size())),
                                     0));
    const double took = seconds_since(start);
    if (total == 0) std::fprintf(stderr, "bare libopus produced nothing\n");
    return took;
}

void report(const char* name, double took) {
    std::printf("%-10s %.0f s of audio in %.3f s: %.1f x real time\n", name, double(kSeconds), took,
                double(kSeconds) / took);
}

}  // namespace

// Best of two runs each, in the order bare, path, path, bare.
template <typename Bare, typename Path>
std::pair<double, double> measure(Bare&& bare, Path&& path) {
    const double bare1 = bare();
    const double path1 = path();
    const double path2 = path();
    const double bare2 = bare();
    return {std::min(bare1, bare2), std::min(path1, path2)};
}

int main() {
    const auto dir = std::filesystem::temp_directory_path();
    const std::string tag = std::to_string(::getpid());
    const auto mp3_file = dir / ("bench_encoder_" + tag + ".mp3");
    const auto opus_file = dir / ("bench_encoder_" + tag + ".opus");

    const Pcm44100 pcm = prepare_mp3_input();
    const auto [mp3_bare_s, mp3_path_s] =
        measure([&] { return mp3_bare(pcm); }, [&] { return mp3_path(mp3_file); });
    std::filesystem::remove(mp3_file);
    report("mp3_bare", mp3_bare_s);
    report("mp3_path", mp3_path_s);

    const std::vector<float> period = make_period();
    std::vector<int16_t> period_pcm(period.size());
    floats_to_i16(period, period_pcm.data());  // 48000 Hz in: the path passes the samples through
    const auto [opus_bare_s, opus_path_s] =
        measure([&] { return opus_bare(period_pcm); }, [&] { return opus_path(opus_file); });
    std::filesystem::remove(opus_file);
    report("opus_bare", opus_bare_s);
    report("opus_path", opus_path_s);

    std::printf("ratio_opus=%.3f\n", opus_bare_s / opus_path_s);
    std::printf("ratio_mp3=%.3f\n", mp3_bare_s / mp3_path_s);
    return 0;
}
