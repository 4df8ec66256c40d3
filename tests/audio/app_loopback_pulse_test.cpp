// Process loopback and the application list against a private PulseAudio server (run under
// tests/support/with-pulse.sh): tone players in processes of their own play into null sinks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/app_loopback.h"
#include "audio/audio_sessions.h"
#include "platform/pulse/sink_inputs.h"
#include "support/direct_player.h"
#include "support/sound_server.h"
#include "support/tone_process.h"
#include "support/wait_for.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

using TonePlayer = testing::ToneProcess;

// Collects what a capture delivers.
class Collector {
  public:
    LoopbackCallback callback() {
        return [this](std::span<const float> s) {
            std::lock_guard lock(m_);
            samples_.insert(samples_.end(), s.begin(), s.end());
            cv_.notify_all();
        };
    }
    // The left channel of the next `frames` frames (after throwing away what came before).
    std::vector<float> next_left(size_t frames) {
        std::unique_lock lock(m_);
        samples_.clear();
        bool got = cv_.wait_for(lock, 10s, [&] { return samples_.size() >= frames * 2; });
        EXPECT_TRUE(got) << "capture delivered " << samples_.size() / 2 << " of " << frames << " frames";
        std::vector<float> left;
        for (size_t i = 0; i + 1 < samples_.size() && left.size() < frames; i += 2)
            left.push_back(samples_[i]);
        return left;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<float> samples_;
};

// A running capture; the flag is raised and the thread joined at the end of the test.
class Capture {
  public:
    Capture(uint32_t pid, LoopbackMode mode) {
        auto client = activate_process_loopback(pid, mode);
        EXPECT_TRUE(client.ok()) << client.error();
        if (!client) return;
        auto t = spawn_app_loopback_capture(std::move(*client), stop_, collector_.callback());
        EXPECT_TRUE(t.ok());
        if (t) thread_ = std::move(*t);
    }
    ~Capture() {
        stop_->store(true);
        if (thread_.joinable()) thread_.join();
    }
    std::vector<float> listen(size_t frames = 48000) { return collector_.next_left(frames); }

  private:
    StopFlag stop_ = std::make_shared<std::atomic<bool>>(false);
    Collector collector_;
    std::thread thread_;
};

using testing::await_then_expect_tone;

// What a capture delivers next, as await_then_expect_tone asks for it.
auto listening(Capture& capture) {
    return [&capture](size_t frames) { return capture.listen(frames); };
}

TEST(AppLoopbackPulse, ApplicationSourceCarriesItsToneOnly) {
    TonePlayer first(VELMORA_TONE_TOOL, {"--freq", "440", "--buffer-ms", "250"});
    TonePlayer second(VELMORA_TONE_TOOL, {"--freq", "1000", "--buffer-ms", "250"});
    Capture capture(first.pid(), LoopbackMode::IncludeTree);
    await_then_expect_tone(listening(capture), 440, 1000);
}

TEST(AppLoopbackPulse, ExcludeModeCarriesEverythingButTheApplication) {
    TonePlayer first(VELMORA_TONE_TOOL, {"--freq", "440", "--buffer-ms", "250"});
    TonePlayer second(VELMORA_TONE_TOOL, {"--freq", "1000", "--buffer-ms", "250"});
    Capture capture(first.pid(), LoopbackMode::ExcludeTree);
    await_then_expect_tone(listening(capture), 1000, 440);
}

TEST(AppLoopbackPulse, ExcludeModeDeliversSilenceWhenNothingElsePlays) {
    TonePlayer first(VELMORA_TONE_TOOL, {"--freq", "440", "--buffer-ms", "250"});
    Capture capture(first.pid(), LoopbackMode::ExcludeTree);
    auto left = capture.listen(9600);
    float peak = 0;
    for (float v : left) peak = std::max(peak, std::fabs(v));
    EXPECT_EQ(peak, 0.0f);
}

// The targeted process starts its player only after the capture began.
TEST(AppLoopbackPulse, ToneOfALaterChildIsCaptured) {
    TonePlayer other(VELMORA_TONE_TOOL, {"--freq", "1000", "--buffer-ms", "250"});
    int go[2], ready[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(ready), 0);
    pid_t parent = fork();
    if (parent == 0) {
        setpgid(0, 0);
        char c;
        if (read(go[0], &c, 1) != 1) _exit(1);
        pid_t child = fork();
        if (child == 0) {
            dup2(ready[1], 1);
            execl(VELMORA_TONE_TOOL, VELMORA_TONE_TOOL, "--freq", "440", "--buffer-ms", "250",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        waitpid(child, nullptr, 0);
        _exit(0);
    }
    close(ready[1]);
    {
        Capture capture(static_cast<uint32_t>(parent), LoopbackMode::IncludeTree);
        ASSERT_EQ(write(go[1], "x", 1), 1);
        char buf[8];
        EXPECT_GT(read(ready[0], buf, sizeof buf), 0) << "child player did not start";
        // The stream is found through its event.
        await_then_expect_tone(listening(capture), 440, 1000);
    }
    kill(-parent, SIGTERM);
    waitpid(parent, nullptr, 0);
}

TEST(AppLoopbackPulse, CaptureFollowsAMovedStream) {
    TonePlayer first(VELMORA_TONE_TOOL, {"--freq", "440", "--buffer-ms", "250"});
    TonePlayer second(VELMORA_TONE_TOOL, {"--freq", "1000", "--buffer-ms", "250"});
    Capture capture(first.pid(), LoopbackMode::IncludeTree);
    await_then_expect_tone(listening(capture), 440, 1000);

    auto inputs = pulse::list_sink_inputs();
    ASSERT_TRUE(inputs.ok()) << inputs.error();
    uint32_t index = PA_INVALID_INDEX;
    for (const auto& i : *inputs)
        if (i.pid == first.pid()) index = i.index;
    ASSERT_NE(index, PA_INVALID_INDEX);
    // To the 44100 Hz sink: the server resamples what it hands to the monitor.
    std::string move = "pactl move-sink-input " + std::to_string(index) + " velmora_s16";
    ASSERT_EQ(std::system(move.c_str()), 0);

    capture.listen(9600);
    await_then_expect_tone(listening(capture), 440, 1000);
}

TEST(AppLoopbackPulse, ApplicationListShowsPlayersButNotTheProgram) {
    TonePlayer a(VELMORA_TONE_TOOL, {"--freq", "440", "--name", "Player A"});
    // Two streams, the first of them paused: listed once, as the first stream shows it.
    TonePlayer b(VELMORA_TONE_TOOL, {"--freq", "1000", "--name", "", "--paused-stream-first"});
    TonePlayer paused(VELMORA_TONE_TOOL, {"--freq", "600", "--name", "Paused", "--corked"});
    // A stream of this process itself: never listed.
    auto own = pulse::Connection::open("own-stream");
    ASSERT_TRUE(own.ok()) << own.error();
    pa_stream* own_stream;
    {
        pulse::Connection::Lock lock(**own);
        pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 2};
        own_stream = pa_stream_new((*own)->context(), "own", &spec, nullptr);
        ASSERT_EQ(pa_stream_connect_playback(own_stream, nullptr, nullptr, PA_STREAM_START_CORKED, nullptr,
                                             nullptr),
                  0);
    }
    ASSERT_TRUE(velmora::testing::wait_for(
        [] {
            auto inputs = pulse::list_sink_inputs();
            return inputs && inputs->size() == 5;
        },
        10s))
        << "the server does not list the five streams";

    auto sessions = list_audio_sessions();
    // All images are called velmora-tone: the active one first, then the inactive ones in pid
    // order; an empty application name is no display name.
    AudioSession first_paused{b.pid(), "velmora-tone", std::nullopt, false};
    AudioSession corked{paused.pid(), "velmora-tone", "Paused", false};
    std::vector<AudioSession> expected = {
        {a.pid(), "velmora-tone", "Player A", true},
        b.pid() < paused.pid() ? first_paused : corked,
        b.pid() < paused.pid() ? corked : first_paused,
    };
    EXPECT_EQ(sessions, expected);

    pulse::Connection::Lock lock(**own);
    pa_stream_disconnect(own_stream);
    pa_stream_unref(own_stream);
}

// Fails with a message and starts nothing; nothing waits without a bound.
TEST(AppLoopbackPulse, ActivationFailures) {
    auto missing = activate_process_loopback(0x7ffffff0, LoopbackMode::IncludeTree);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(),
              "Process-Loopback activation (möglicherweise ist die PID nicht audio-aktiv): kein laufender "
              "Prozess mit PID 2147483632");

    std::string saved = std::getenv("PULSE_SERVER");
    // A server that accepts the connection and never answers.
    std::string path = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/mute.sock";
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    struct Case {
        std::string server;
        std::string message;
    };
    for (const Case& c : {Case{"unix:" + path, "PulseAudio: connection timed out"},
                          Case{"unix:/nonexistent/socket", "PulseAudio: Connection refused"}}) {
        setenv("PULSE_SERVER", c.server.c_str(), 1);
        auto start = std::chrono::steady_clock::now();
        auto client = activate_process_loopback(static_cast<uint32_t>(getpid()), LoopbackMode::ExcludeTree);
        ASSERT_FALSE(client.ok());
        EXPECT_EQ(client.error(), c.message);
        EXPECT_TRUE(list_audio_sessions().empty());
        // The connection waits 3 s at most at a time; a wait without a limit would never return.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    }
    close(listener);
    setenv("PULSE_SERVER", saved.c_str(), 1);
}

// Waits (bounded) until the server lists a stream of `pid`, its pid resolved as the program does.
bool stream_of(uint32_t pid) {
    return velmora::testing::wait_for(
        [pid] {
            auto inputs = pulse::list_sink_inputs();
            if (inputs)
                for (const auto& input : *inputs)
                    if (input.pid == pid) return true;
            return false;
        },
        10s);
}

// A program that plays to PipeWire directly has its process id on its client only. Its stream reaches a
// new capture only after a moment, longer on a busy machine, and there the capture may also lose moments
// of it later (a quantum that comes late is dropped, and the tone goes on with its phase moved): the tone
// is awaited, then judged in short windows (expect_tone).
TEST(AppLoopbackPipeWire, DirectPlayerIsListedExcludedAndCapturedAlone) {
    testing::DirectPlayer direct(testing::write_tone_wav(440, 60), "velmora_f32");
    TonePlayer other(VELMORA_TONE_TOOL, {"--freq", "1000", "--buffer-ms", "250"});
    ASSERT_TRUE(stream_of(direct.pid())) << "pw-play's stream is never attributed to its process";

    auto sessions = list_audio_sessions();
    bool listed = false;
    for (const auto& s : sessions) listed = listed || s.pid == direct.pid();
    EXPECT_TRUE(listed) << "pw-play is missing from the application list";

    {
        Capture alone(direct.pid(), LoopbackMode::IncludeTree);
        await_then_expect_tone(listening(alone), 440, 1000);
    }
    Capture without(direct.pid(), LoopbackMode::ExcludeTree);
    await_then_expect_tone(listening(without), 1000, 440);
}

// The player's client and stream appear only after the capture began (same process, later exec).
TEST(AppLoopbackPipeWire, DirectPlayerStartingLaterIsCaptured) {
    const std::string wav = testing::write_tone_wav(440, 60);
    TonePlayer other(VELMORA_TONE_TOOL, {"--freq", "1000", "--buffer-ms", "250"});
    testing::DirectPlayer direct(wav, "velmora_f32", true);
    Capture capture(direct.pid(), LoopbackMode::IncludeTree);
    direct.go();
    ASSERT_TRUE(stream_of(direct.pid()));
    await_then_expect_tone(listening(capture), 440, 1000);
}

// Runs alone (its own server): the server ends while a capture runs.
TEST(AppLoopbackServerLoss, LostServerIsAnsweredToTheCaptureThread) {
    TonePlayer player(VELMORA_TONE_TOOL, {"--freq", "440"});
    auto client = activate_process_loopback(player.pid(), LoopbackMode::IncludeTree);
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_TRUE((*client)->start().ok());
    const char* server = std::getenv("VELMORA_PULSE_SERVER_PID");
    ASSERT_TRUE(server) << "run under with-pulse.sh or with-pipewire.sh";
    ASSERT_EQ(kill(static_cast<pid_t>(std::stoi(server)), SIGKILL), 0);
    Result<uint32_t> size = 0u;
    for (int i = 0; i < 1000 && size.ok(); ++i) {  // 10 s at the least
        size = (*client)->next_packet_size();
        if (size.ok() && *size > 0) {
            ASSERT_TRUE((*client)->get_buffer().ok());
            (*client)->release_buffer(*size);
        }
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(size.ok()) << "the capture thread never heard of the lost server";
    EXPECT_EQ(size.error().rfind("PulseAudio-Verbindung verloren: ", 0), 0u) << size.error();
    EXPECT_FALSE((*client)->next_packet_size().ok()) << "the failure stays";
}

}  // namespace
}  // namespace velmora
