// velmora-tone-stream: plays a sine tone into a PulseAudio sink until it is killed. Unlike velmora-tone
// it can set its stream up paused (a corked sink input) and says when the stream exists.
//
//   velmora-tone-stream FREQ_HZ [--sink NAME] [--name APP_NAME] [--corked] [--paused-stream-first]
//
// Writes "ready" on standard output once the stream plays (or, with --corked, is set up paused), so
// a test knows that the sink input exists. --name sets application.name (default "Tone FREQ").
// --paused-stream-first opens a second, paused stream before the tone's one: one process with two
// sink inputs, the first of them inactive.
#include <pulse/pulseaudio.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Player {
    double freq = 440;
    double phase = 0;
    const char* sink = nullptr;
    bool corked = false;
    bool paused_first = false;
    pa_stream* stream = nullptr;
};

constexpr int kRate = 48000;

void write_tone(pa_stream* s, size_t bytes, void* p) {
    auto* player = static_cast<Player*>(p);
    size_t frames = bytes / (2 * sizeof(float));
    std::vector<float> buf(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        float v = static_cast<float>(0.5 * std::sin(player->phase));
        buf[2 * i] = v;
        buf[2 * i + 1] = v;
        player->phase += 2 * M_PI * player->freq / kRate;
        if (player->phase > 2 * M_PI) player->phase -= 2 * M_PI;
    }
    pa_stream_write(s, buf.data(), buf.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
}

void connect_tone(pa_context* c, Player* player);

void stream_state(pa_stream* s, void*) {
    switch (pa_stream_get_state(s)) {
        case PA_STREAM_READY:
            std::printf("ready\n");
            std::fflush(stdout);
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            std::fprintf(stderr, "velmora-tone-stream: stream ended\n");
            std::exit(1);
        default:
            break;
    }
}

// The extra paused stream; the tone's stream follows once it exists.
void paused_state(pa_stream* s, void* p) {
    if (pa_stream_get_state(s) == PA_STREAM_READY)
        connect_tone(pa_stream_get_context(s), static_cast<Player*>(p));
    if (pa_stream_get_state(s) == PA_STREAM_FAILED) std::exit(1);
}

void connect_tone(pa_context* c, Player* player) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kRate, 2};
    player->stream = pa_stream_new(c, "tone", &spec, nullptr);
    pa_stream_set_state_callback(player->stream, stream_state, player);
    pa_stream_set_write_callback(player->stream, write_tone, player);
    pa_buffer_attr attr{static_cast<uint32_t>(-1), static_cast<uint32_t>(kRate / 20 * 8),
                        static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), static_cast<uint32_t>(-1)};
    // Asking for a low latency keeps a null sink from rendering in blocks of seconds, so that
    // captures of it start delivering at once.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                (player->corked ? PA_STREAM_START_CORKED : 0));
    if (pa_stream_connect_playback(player->stream, player->sink, &attr, flags, nullptr, nullptr) < 0) {
        std::fprintf(stderr, "velmora-tone-stream: %s\n", pa_strerror(pa_context_errno(c)));
        std::exit(1);
    }
}

void context_state(pa_context* c, void* p) {
    auto* player = static_cast<Player*>(p);
    switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY: {
            if (!player->paused_first) {
                connect_tone(c, player);
                break;
            }
            pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kRate, 2};
            pa_stream* paused = pa_stream_new(c, "paused", &spec, nullptr);
            pa_stream_set_state_callback(paused, paused_state, player);
            if (pa_stream_connect_playback(paused, player->sink, nullptr, PA_STREAM_START_CORKED, nullptr,
                                           nullptr) < 0)
                std::exit(1);
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            std::fprintf(stderr, "velmora-tone-stream: %s\n", pa_strerror(pa_context_errno(c)));
            std::exit(1);
        default:
            break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: velmora-tone-stream FREQ_HZ [--sink NAME] [--name APP_NAME] [--corked] "
                     "[--paused-stream-first]\n");
        return 2;
    }
    Player player;
    player.freq = std::atof(argv[1]);
    std::string name = std::string("Tone ") + argv[1];
    for (int i = 2; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--sink") && i + 1 < argc) {
            player.sink = argv[++i];
        } else if (!std::strcmp(argv[i], "--name") && i + 1 < argc) {
            name = argv[++i];
        } else if (!std::strcmp(argv[i], "--corked")) {
            player.corked = true;
        } else if (!std::strcmp(argv[i], "--paused-stream-first")) {
            player.paused_first = true;
        } else {
            std::fprintf(stderr, "velmora-tone-stream: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    pa_mainloop* loop = pa_mainloop_new();
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, name.c_str());
    pa_context* ctx = pa_context_new_with_proplist(pa_mainloop_get_api(loop), name.c_str(), props);
    pa_proplist_free(props);
    pa_context_set_state_callback(ctx, context_state, &player);
    if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        std::fprintf(stderr, "velmora-tone-stream: %s\n", pa_strerror(pa_context_errno(ctx)));
        return 1;
    }
    int ret = 0;
    pa_mainloop_run(loop, &ret);
    return ret;
}
