// velmora-tone: plays a sine tone to a PulseAudio sink, for tests.
//
//   velmora-tone [--sink NAME] [--freq HZ] [--amp A] [--seconds S] [--rate HZ] [--channels N]
//                [--latency-ms MS | --buffer-ms MS] [--name APP] [--depth N] [--corked]
//                [--paused-stream-first]
//
//   --sink        sink to play to (default: the server's default sink)
//   --freq        tone frequency in Hz (default 440)
//   --amp         peak amplitude 0..1 (default 0.5); every channel carries the same tone
//   --seconds     how long to play; 0 plays until the process is terminated (default 0)
//   --rate        stream sample rate (default 48000); --channels stream channels (default 2)
//   --latency-ms  latency to ask the sink for (default 50): a low latency keeps a null sink from
//                 rendering in blocks of seconds, so that captures of it deliver at once
//   --buffer-ms   instead, a playback buffer of MS and the sink's latency left as the sink chooses:
//                 a quarter second does not run dry on a busy machine (a gap would break the tone's
//                 phase), and the sink keeps rendering in blocks of its own size
//   --name        application name of the stream (default "velmora-tone"; may be empty)
//   --depth       play from a descendant N generations below this process (default 0: play here);
//                 each generation waits for its child, and every descendant dies with its parent
//   --corked      set the stream up paused (a corked sink input)
//   --paused-stream-first  open a second, paused stream before the tone's one: one process with two
//                 sink inputs, the first of them inactive
//
// Prints "ready PID" on stdout once the tone's stream exists (playing, or paused with --corked);
// PID is the process that owns the stream.
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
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
    unsigned latency_ms = 50;
    bool adjust_latency = true;  // false: latency_ms is only the playback buffer
    const char* name = "velmora-tone";
    int depth = 0;
    bool corked = false;
    bool paused_first = false;
};

struct Player {
    Options options;
    pa_sample_spec spec{};
    double phase = 0;
    double frames_left = -1;  // negative: play until terminated
    pa_mainloop* loop = nullptr;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: velmora-tone [--sink NAME] [--freq HZ] [--amp A] [--seconds S] [--rate HZ] "
                 "[--channels N] [--latency-ms MS | --buffer-ms MS] [--name APP] [--depth N] [--corked] "
                 "[--paused-stream-first]\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--corked") {
            o.corked = true;
            continue;
        }
        if (a == "--paused-stream-first") {
            o.paused_first = true;
            continue;
        }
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
        else if (a == "--latency-ms" || a == "--buffer-ms") {
            o.latency_ms = static_cast<unsigned>(std::atoi(v));
            o.adjust_latency = a == "--latency-ms";
        } else if (a == "--name")
            o.name = v;
        else if (a == "--depth")
            o.depth = std::atoi(v);
        else
            usage();
    }
    return o;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "velmora-tone: %s\n", what);
    std::exit(1);
}

void drained(pa_stream*, int, void* p) { pa_mainloop_quit(static_cast<Player*>(p)->loop, 0); }

void write_tone(pa_stream* s, size_t bytes, void* p) {
    auto* player = static_cast<Player*>(p);
    const Options& o = player->options;
    if (player->frames_left == 0) return;
    size_t frames = bytes / pa_frame_size(&player->spec);
    if (player->frames_left > 0 && frames > player->frames_left)
        frames = static_cast<size_t>(player->frames_left);
    std::vector<float> buf(frames * o.channels);
    const double step = 2 * M_PI * o.freq / o.rate;
    for (size_t f = 0; f < frames; ++f) {
        float v = static_cast<float>(o.amp * std::sin(player->phase));
        player->phase += step;
        if (player->phase > 2 * M_PI) player->phase -= 2 * M_PI;
        for (unsigned c = 0; c < o.channels; ++c) buf[f * o.channels + c] = v;
    }
    pa_stream_write(s, buf.data(), buf.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
    if (player->frames_left > 0) {
        player->frames_left -= static_cast<double>(frames);
        if (player->frames_left <= 0) {
            player->frames_left = 0;
            pa_operation_unref(pa_stream_drain(s, drained, player));
        }
    }
}

void connect_tone(pa_context* c, Player* player);

// A hole the player itself leaves (it could not write in time) is not the recorder's: said on stderr,
// so that a test that finds a hole can tell.
void underflow(pa_stream*, void*) { std::fprintf(stderr, "velmora-tone: underflow (the player ran dry)\n"); }

void tone_state(pa_stream* s, void*) {
    switch (pa_stream_get_state(s)) {
        case PA_STREAM_READY:
            std::printf("ready %d\n", static_cast<int>(getpid()));
            std::fflush(stdout);
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            fail("stream ended");
        default:
            break;
    }
}

// The extra paused stream; the tone's stream follows once it exists.
void paused_state(pa_stream* s, void* p) {
    if (pa_stream_get_state(s) == PA_STREAM_READY)
        connect_tone(pa_stream_get_context(s), static_cast<Player*>(p));
    if (pa_stream_get_state(s) == PA_STREAM_FAILED) fail("paused stream failed");
}

void connect_tone(pa_context* c, Player* player) {
    pa_stream* stream = pa_stream_new(c, "tone", &player->spec, nullptr);
    pa_stream_set_state_callback(stream, tone_state, player);
    pa_stream_set_write_callback(stream, write_tone, player);
    pa_stream_set_underflow_callback(stream, underflow, nullptr);
    const auto unset = static_cast<uint32_t>(-1);
    pa_buffer_attr attr{
        unset, static_cast<uint32_t>(pa_usec_to_bytes(player->options.latency_ms * 1000ull, &player->spec)),
        unset, unset, unset};
    auto flags =
        static_cast<pa_stream_flags_t>((player->options.adjust_latency ? PA_STREAM_ADJUST_LATENCY : 0) |
                                       (player->options.corked ? PA_STREAM_START_CORKED : 0));
    if (pa_stream_connect_playback(stream, player->options.sink, &attr, flags, nullptr, nullptr) < 0)
        fail(pa_strerror(pa_context_errno(c)));
}

void context_state(pa_context* c, void* p) {
    auto* player = static_cast<Player*>(p);
    switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY: {
            if (!player->options.paused_first) {
                connect_tone(c, player);
                break;
            }
            pa_stream* paused = pa_stream_new(c, "paused", &player->spec, nullptr);
            pa_stream_set_state_callback(paused, paused_state, player);
            if (pa_stream_connect_playback(paused, player->options.sink, nullptr, PA_STREAM_START_CORKED,
                                           nullptr, nullptr) < 0)
                fail(pa_strerror(pa_context_errno(c)));
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            fail(pa_strerror(pa_context_errno(c)));
        default:
            break;
    }
}

int play(const Options& o) {
    Player player;
    player.options = o;
    player.spec = {PA_SAMPLE_FLOAT32NE, o.rate, static_cast<uint8_t>(o.channels)};
    if (o.seconds > 0) player.frames_left = std::ceil(o.seconds * o.rate);
    player.loop = pa_mainloop_new();
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, o.name);
    pa_context* ctx = pa_context_new_with_proplist(pa_mainloop_get_api(player.loop), o.name, props);
    pa_proplist_free(props);
    pa_context_set_state_callback(ctx, context_state, &player);
    // Never start a server of its own: a test that finds none must fail, not play elsewhere.
    if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        fail(pa_strerror(pa_context_errno(ctx)));
    int ret = 0;
    pa_mainloop_run(player.loop, &ret);
    return ret;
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
