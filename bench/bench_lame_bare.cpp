// Bare LAME on a given length of a 1 kHz tone: the floor that bench_stream compares the engine with.
//
//   bench_lame_bare FRAMES_AT_48000
//
// Encodes as many 44100 Hz 16-bit stereo frames as the engine makes of FRAMES_AT_48000 captured frames,
// with the engine's own LAME settings (128 kbps), in 10 ms pieces as the engine hands them over, and
// prints "bare_cpu_s=<CPU seconds of this thread spent encoding>". Asserts nothing.
#include <lame/lame.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "audio/mp3_encoder.h"

namespace {

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velmora;
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_lame_bare FRAMES_AT_48000\n");
        return 2;
    }
    const double captured = std::strtod(argv[1], nullptr);
    const auto frames = size_t(captured * kMp3SampleRate / 48000.0);
    constexpr size_t kPiece = kMp3SampleRate / 100;

    // One second of the tone at half scale, as the engine receives it; it repeats seamlessly.
    std::vector<int16_t> left(kMp3SampleRate + kPiece), right;
    for (size_t i = 0; i < left.size(); ++i)
        left[i] = int16_t(std::lround(16384 * std::sin(2 * M_PI * 1000 * double(i) / kMp3SampleRate)));
    right = left;

    auto lame = LameEncoder::create(2, 128);
    if (!lame) {
        std::fprintf(stderr, "LAME: %s\n", lame.error().c_str());
        return 1;
    }
    std::vector<uint8_t> out(32768);
    size_t bytes = 0;
    const double start = thread_cpu_seconds();
    for (size_t done = 0; done < frames; done += kPiece) {
        const size_t n = std::min(kPiece, frames - done);
        const size_t at = done % kMp3SampleRate;
        const int got = lame_encode_buffer(lame->get(), left.data() + at, right.data() + at, int(n), out.data(),
                                           int(out.size()));
        bytes += size_t(std::max(got, 0));
    }
    bytes += size_t(std::max(lame_encode_flush_nogap(lame->get(), out.data(), int(out.size())), 0));
    const double cpu = thread_cpu_seconds() - start;
    std::printf("bare_frames=%zu bare_bytes=%zu bare_cpu_s=%.4f\n", frames, bytes, cpu);
    return bytes > 0 ? 0 : 1;
}
