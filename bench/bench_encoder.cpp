// Throughput of the encoder path against the bare encoder library on the same samples, in one run.
//
// MP3: 600 s of 48000 Hz stereo float audio through the real path (input channel, resampling to
// 44100 Hz, 16-bit conversion, LAME, buffered file) against a bare lame_encode_buffer loop on the
// path's own 44100 Hz 16-bit samples with the same settings. Opus: the same input through the real
// path (input channel, 20 ms framing, 16-bit conversion, libopus, Ogg pages, buffered file) against a
// bare opus_encode loop on the same 16-bit frames. Each side runs three times, in the order bare, path,
// path, bare, bare, path so that a drifting machine load hits both alike, and its fastest run counts.
//
// Throughput is seconds of audio per second of CPU time spent encoding: the bare loop's thread, or the
// encoder thread of the path (the process's CPU time minus the feeding thread's). On a shared machine
// this is what stays comparable; wall-clock figures are printed beside it. The last two lines are
// ratio_opus= and ratio_mp3= (path / bare throughput; the aim is at least 0.95). Asserts nothing.
#include <lame/lame.h>
#include <opus/opus.h>
#include <time.h>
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

struct Timing {
    double wall = 0;  // seconds
    double cpu = 0;   // seconds of CPU time spent encoding
};

double cpu_seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Wall time, the whole process's CPU time (finished threads included) and this thread's CPU time.
class Stopwatch {
  public:
    Stopwatch()
        : wall_(Clock::now()),
          process_(cpu_seconds(CLOCK_PROCESS_CPUTIME_ID)),
          thread_(cpu_seconds(CLOCK_THREAD_CPUTIME_ID)) {}
    double wall() const { return std::chrono::duration<double>(Clock::now() - wall_).count(); }
    double process_cpu() const { return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_; }
    double thread_cpu() const { return cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - thread_; }

  private:
    Clock::time_point wall_;
    double process_, thread_;
};

// Pushes the input through a started encoder as fast as it takes it and waits until it has encoded
// everything. Answers the wall time from the start of the encoder and the CPU time of its thread.
Timing run_path(EncoderCodec codec, EncoderOutput output) {
    static const std::vector<float> period = make_period();
    const Stopwatch watch;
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
    const Timing took{watch.wall(), watch.process_cpu() - watch.thread_cpu()};
    drop_encoder_handle(std::move(handle));
    return took;
}

Timing mp3_path(const std::filesystem::path& file) {
    return run_path(EncoderCodec::Mp3, EncoderOutput::file(file));
}

Timing opus_path(const std::filesystem::path& file) {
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

Timing mp3_bare(const Pcm44100& pcm) {
    const Stopwatch watch;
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
    const Timing took{watch.wall(), watch.thread_cpu()};
    if (total == 0) std::fprintf(stderr, "bare LAME produced nothing\n");
    return took;
}

Timing opus_bare(const std::vector<int16_t>& period_pcm) {
    const Stopwatch watch;
    auto codec = OpusCodec::create(kChannels, kKbps);
    std::vector<uint8_t> packet(4000);
    const size_t frame = kOpusFrameSamples * kChannels;
    size_t total = 0;
    for (size_t round = 0; round < kSeconds * kInputRate / kPeriodFrames; ++round)
        for (size_t at = 0; at + frame <= period_pcm.size(); at += frame)
            total += size_t(std::max(opus_encode(codec->get(), period_pcm.data() + at, int(kOpusFrameSamples),
                                                 packet.data(), opus_int32(packet.size())),
                                     0));
    const Timing took{watch.wall(), watch.thread_cpu()};
    if (total == 0) std::fprintf(stderr, "bare libopus produced nothing\n");
    return took;
}

void report(const char* name, Timing t) {
    std::printf("%-10s %zu s of audio: %.3f s CPU (%.1f x real time), %.3f s wall (%.1f x real time)\n", name,
                kSeconds, t.cpu, double(kSeconds) / t.cpu, t.wall, double(kSeconds) / t.wall);
}

// Best of three runs each, in the order bare, path, path, bare, bare, path.
template <typename Bare, typename Path>
std::pair<Timing, Timing> measure(Bare&& bare, Path&& path) {
    Timing best_bare{1e9, 1e9}, best_path{1e9, 1e9};
    auto keep_best = [](Timing& best, Timing t) {
        best.wall = std::min(best.wall, t.wall);
        best.cpu = std::min(best.cpu, t.cpu);
    };
    for (int round = 0; round < 3; ++round) {
        if (round % 2 == 0) {
            keep_best(best_bare, bare());
            keep_best(best_path, path());
        } else {
            keep_best(best_path, path());
            keep_best(best_bare, bare());
        }
    }
    return {best_bare, best_path};
}

}  // namespace

int main() {
    const auto dir = std::filesystem::temp_directory_path();
    const std::string tag = std::to_string(::getpid());
    const auto mp3_file = dir / ("bench_encoder_" + tag + ".mp3");
    const auto opus_file = dir / ("bench_encoder_" + tag + ".opus");

    const Pcm44100 pcm = prepare_mp3_input();
    const auto [mp3_bare_t, mp3_path_t] =
        measure([&] { return mp3_bare(pcm); }, [&] { return mp3_path(mp3_file); });
    std::filesystem::remove(mp3_file);
    report("mp3_bare", mp3_bare_t);
    report("mp3_path", mp3_path_t);

    const std::vector<float> period = make_period();
    std::vector<int16_t> period_pcm(period.size());
    floats_to_i16(period, period_pcm.data());  // 48000 Hz in: the path passes the samples through
    const auto [opus_bare_t, opus_path_t] =
        measure([&] { return opus_bare(period_pcm); }, [&] { return opus_path(opus_file); });
    std::filesystem::remove(opus_file);
    report("opus_bare", opus_bare_t);
    report("opus_path", opus_path_t);

    std::printf("wall_ratio_opus=%.3f\n", opus_bare_t.wall / opus_path_t.wall);
    std::printf("wall_ratio_mp3=%.3f\n", mp3_bare_t.wall / mp3_path_t.wall);
    std::printf("ratio_opus=%.3f\n", opus_bare_t.cpu / opus_path_t.cpu);
    std::printf("ratio_mp3=%.3f\n", mp3_bare_t.cpu / mp3_path_t.cpu);
    return 0;
}
