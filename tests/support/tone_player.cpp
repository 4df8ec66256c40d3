// velmora-tone: plays a sine tone to a PulseAudio sink, for tests.
//
//   velmora-tone [--sink NAME] [--freq HZ] [--amp A] [--seconds S] [--rate HZ] [--channels N]
//                [--name APP] [--depth N]
//
//   --sink      sink to play to (default: the server's default sink)
//   --freq      tone frequency in Hz (default 440)
//   --amp       peak amplitude 0..1 (default 0.5); every channel carries the same tone
//   --seconds   how long to play; 0 plays until the process is terminated (default 0)
//   --rate      stream sample rate (default 48000); --channels stream channels (default 2)
//   --name      application name of the stream (default "velmora-tone")
//   --depth     play from a descendant N generations below this process (default 0: play here);
//               each generation waits for its child, and every descendant dies with its parent
//
// Prints "pid N" (the process that owns the stream) on stdout once the stream is open.
#include <pulse/error.h>
#include <pulse/sample.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Options {
    const char* sink = nullptr;
    double freq = 440;
    double amp = 0.5;
    double seconds = 0;
    unsigned rate = 48000;
    unsigned channels = 2;
    const char* name = "velmora-tone";
    int depth = 0;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: velmora-tone [--sink NAME] [--freq HZ] [--amp A] [--seconds S] [--rate HZ] "
                 "[--channels N] [--name APP] [--depth N]\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) usage();
        const char* v = argv[++i];
        if (a == "--sink")
            o.sink = v;
        else if (a == "--freq")
            o.freq = std::atof(v);
        else if (a == "--amp")
            o.amp = std::atof(v);
        else if (a == "--seconds")
            o.seconds = std::atof(v);
        else if (a == "--rate")
            o.rate = static_cast<unsigned>(std::atoi(v));
        else if (a == "--channels")
            o.channels = static_cast<unsigned>(std::atoi(v));
        else if (a == "--name")
            o.name = v;
        else if (a == "--depth")
            o.depth = std::atoi(v);
        else
            usage();
    }
    return o;
}

int play(const Options& o) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, o.rate, static_cast<uint8_t>(o.channels)};
    int error = 0;
    // A buffer of a quarter second: short enough to keep the sink's latency moderate, long enough
    // not to run dry on a busy machine (a gap would break the tone's phase).
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(250'000, &spec));
    attr.prebuf = attr.minreq = attr.fragsize = static_cast<uint32_t>(-1);
    pa_simple* s =
        pa_simple_new(nullptr, o.name, PA_STREAM_PLAYBACK, o.sink, "tone", &spec, nullptr, &attr, &error);
    if (!s) {
        std::fprintf(stderr, "velmora-tone: %s\n", pa_strerror(error));
        return 1;
    }
    std::printf("pid %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    const size_t frames = o.rate / 100;  // 10 ms per write
    std::vector<float> buf(frames * o.channels);
    const double step = 2 * M_PI * o.freq / o.rate;
    const double total = o.seconds > 0 ? o.seconds * o.rate : -1;
    double phase = 0;
    for (double done = 0; total < 0 || done < total; done += frames) {
        for (size_t f = 0; f < frames; ++f) {
            float v = static_cast<float>(o.amp * std::sin(phase));
            phase += step;
            for (unsigned c = 0; c < o.channels; ++c) buf[f * o.channels + c] = v;
        }
        if (phase > 2 * M_PI * 1000) phase = std::fmod(phase, 2 * M_PI);
        if (pa_simple_write(s, buf.data(), buf.size() * sizeof(float), &error) < 0) {
            std::fprintf(stderr, "velmora-tone: %s\n", pa_strerror(error));
            pa_simple_free(s);
            return 1;
        }
    }
    pa_simple_drain(s, &error);
    pa_simple_free(s);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);
    for (int level = 0; level < o.depth; ++level) {
        pid_t child = fork();
        if (child < 0) {
            std::perror("velmora-tone: fork");
            return 1;
        }
        if (child > 0) {
            int status = 0;
            waitpid(child, &status, 0);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
        }
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // dies with its parent, so killing the top ends the tone
    }
    return play(o);
}
