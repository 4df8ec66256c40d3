// The commands about single applications' audio, run through the dispatcher against a private
// PulseAudio server (tests/support/with-pulse.sh) with tone players in processes of their own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "audio/audio_state.h"
#include "audio/mixer.h"
#include "core/dispatcher.h"
#include "support/tone_process.h"
#include "vst3/chain/gui_thread.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::await_then_expect_tone;
using testing::expect_tone;
using TonePlayer = testing::ToneProcess;

// Each test works on one set of shared states, and the receiving end of the capture's block
// channel stays with the fixture. The plugin worker is spawned because the states carry one, but
// it is not what receives the captured audio here.
class AppAudioCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        states.audio = create_audio_state();
        states.mixer = create_mixer_state();
        // The tests expect a started capture's rate in the audio state and in the mixer alike, so
        // the two are linked before any capture starts.
        attach_mixer(*states.audio, states.mixer);
        auto worker = spawn_plugin_worker();
        ASSERT_TRUE(worker.ok()) << worker.error();
        states.worker = *worker;
        states.gui = std::make_shared<GuiThread>();
        // The capture gets the sending end of a channel made here, not the worker's own input, so
        // a test can read the blocks exactly as they leave the capture.
        auto [tx, rx] = make_channel<AudioBlock>(kChainInputCapacity);
        set_chain_input(*states.audio, tx);
        chain = std::move(rx);
    }
    // Runs after a failed ASSERT too, and before the members are destroyed, so the capture has
    // ended by the time the receiver goes away.
    void TearDown() override { stop_main_capture(*states.audio); }

    // Runs a command; answers its JSON text or "error: " and the message.
    std::string call(std::string_view name, std::string_view payload = "{}") {
        auto parsed = json::parse(payload);
        EXPECT_TRUE(parsed.value) << parsed.error;
        auto answer = dispatch_command(states, name, *parsed.value);
        EXPECT_TRUE(answer.has_value()) << name;
        // An unknown command gives no answer at all. The empty text lets the test go on without
        // reading an empty optional.
        if (!answer) return "";
        return answer->ok ? answer->text : "error: " + answer->text;
    }

    // The left channel of one second of what the main capture sends to the chain.
    std::vector<float> chain_left(size_t frames = 48000) {
        AudioBlock block;
        // Blocks queued before the call are thrown away; otherwise sound from before a change of
        // capture would be measured as if it were current.
        while (chain.try_recv(block) == RecvStatus::Ok) {
        }
        std::vector<float> left;
        // The limit turns a silent or stopped capture into a failed expectation instead of an
        // endless loop.
        auto until = std::chrono::steady_clock::now() + 10s;
        while (left.size() < frames && std::chrono::steady_clock::now() < until) {
            // Waiting in pieces of 100 ms lets the loop look at the deadline again even when no
            // block arrives.
            if (chain.recv_timeout(block, 100ms) != RecvStatus::Ok) continue;
            EXPECT_EQ(block.channels, 2);
            // Samples are interleaved, so the left channel sits at the even positions: L0 R0 L1 R1
            // gives L0 L1. Whole blocks are appended, so the result can be somewhat longer than
            // asked for.
            for (size_t i = 0; i + 1 < block.samples.size(); i += 2) left.push_back(block.samples[i]);
        }
        EXPECT_GE(left.size(), frames) << "the main capture delivered too little";
        return left;
    }

    SharedStates states;
    // Receives what the main capture sends towards the chain; chain_left empties it.
    Receiver<AudioBlock> chain;
};

// The two players differ in pitch, so the sound itself shows which application is missing. The
// steps build on each other: set, start, listen, set another, start again, clear.
TEST_F(AppAudioCommands, ExcludeModeLeavesTheApplicationOut) {
    TonePlayer first(VELMORA_TONE_TOOL, {"--freq", "440"});
    TonePlayer second(VELMORA_TONE_TOOL, {"--freq", "1000"});
    EXPECT_EQ(call("get_main_capture_exclude"), R"({"pid":null,"name":null})");
    // The raw pieces join around the pid: 1234 would give {"args":{"pid":1234,"name":"Tone A"}}.
    std::string set = R"({"args":{"pid":)" + std::to_string(first.pid()) + R"(,"name":"Tone A"}})";
    EXPECT_EQ(call("set_main_capture_exclude", set), "null");
    EXPECT_EQ(call("get_main_capture_exclude"),
              R"({"pid":)" + std::to_string(first.pid()) + R"(,"name":"Tone A"})");

    // No output device of that name exists: in exclude mode the name only labels the answer.
    auto started = start_main_capture(*states.audio, "out::Studio::Irgendwo");
    ASSERT_TRUE(started.ok()) << started.error();
    // Only the leading "out::" is cut from the name, so the "::" inside "Studio::Irgendwo"
    // survives. The kind reads "output" here, while a plain device capture answers "out".
    EXPECT_EQ(
        json::write_compact(to_json(*started)),
        R"({"id":"out::Studio::Irgendwo","name":"Studio::Irgendwo [Loopback, minus 1 App]","kind":"output",)"
        R"("is_default":false,"channels":2,"sample_rate":48000})");
    EXPECT_TRUE(is_capture_running(*states.audio));
    EXPECT_EQ(states.audio->sample_rate.load(), 48000u);
    // The mixer's copy matters as well: adding an application source is refused when the main
    // format is not 48 kHz.
    EXPECT_EQ(states.mixer->main_sample_rate.load(), 48000u);
    // The first frequency must be heard and the second must be absent. The helper gets a function
    // rather than samples, so it can fetch fresh audio.
    await_then_expect_tone([this](size_t frames) { return chain_left(frames); }, 1000, 440);
    EXPECT_GT(states.audio->peak_l->load(), 0.1f);

    // Setting another application stops the capture; so does clearing.
    std::string again = R"({"args":{"pid":)" + std::to_string(second.pid()) + R"(,"name":"Tone B"}})";
    EXPECT_EQ(call("set_main_capture_exclude", again), "null");
    EXPECT_FALSE(is_capture_running(*states.audio));
    // Stopping sets the meter back to exactly zero, so the last level does not linger.
    EXPECT_EQ(states.audio->peak_l->load(), 0.0f);
    EXPECT_EQ(call("get_main_capture_exclude"),
              R"({"pid":)" + std::to_string(second.pid()) + R"(,"name":"Tone B"})");

    ASSERT_TRUE(start_main_capture(*states.audio, "out::X").ok());
    // Now the 1000 Hz player is the one left out, so the expected and the forbidden tone change
    // places.
    await_then_expect_tone([this](size_t frames) { return chain_left(frames); }, 440, 1000);
    EXPECT_EQ(call("clear_main_capture_exclude"), "null");
    EXPECT_FALSE(is_capture_running(*states.audio));
    EXPECT_EQ(call("get_main_capture_exclude"), R"({"pid":null,"name":null})");
    EXPECT_EQ(call("clear_main_capture_exclude"), "null") << "also when already off";
}

// Follows exclude_stop_flag, which is set while an exclude capture runs, through a failed input
// start and a later device start.
TEST_F(AppAudioCommands, ExcludeAndDeviceCapturesReplaceEachOther) {
    TonePlayer first(VELMORA_TONE_TOOL, {"--freq", "440"});
    TonePlayer second(VELMORA_TONE_TOOL, {"--freq", "1000"});
    call("set_main_capture_exclude", R"({"args":{"pid":)" + std::to_string(first.pid()) + R"(,"name":"A"}})");

    auto device = start_main_capture(*states.audio, "out::Velmora F32");
    ASSERT_TRUE(device.ok()) << device.error();
    // The server does have this device, as the loopback further down shows. The suffix in the name
    // proves that the exclude path was taken all the same.
    EXPECT_EQ(device->name, "Velmora F32 [Loopback, minus 1 App]");
    {
        // The inner block gives the mutex back before the next start, which may need it on this
        // same thread.
        std::lock_guard lock(states.audio->exclude_stop_mutex);
        ASSERT_TRUE(states.audio->exclude_stop_flag);
    }
    // An input id opens its device even in exclude mode (and there is no input of that name).
    auto input = start_main_capture(*states.audio, "in::Velmora F32");
    EXPECT_FALSE(input.ok());
    EXPECT_EQ(input.error(), "Input-Device 'Velmora F32' nicht gefunden");
    {
        std::lock_guard lock(states.audio->exclude_stop_mutex);
        EXPECT_TRUE(states.audio->exclude_stop_flag) << "a failed start leaves the capture running";
    }

    call("clear_main_capture_exclude");
    // With the exclusion cleared, the same id opens the device itself, which the kind "out"
    // confirms.
    auto loopback = start_main_capture(*states.audio, "out::Velmora F32");
    ASSERT_TRUE(loopback.ok()) << loopback.error();
    EXPECT_EQ(loopback->kind, "out");
    // This lock lasts until the test body returns, which is still before TearDown stops the
    // capture.
    std::lock_guard lock(states.audio->exclude_stop_mutex);
    EXPECT_FALSE(states.audio->exclude_stop_flag) << "the device capture ended the exclude capture";
}

// An exclude start that cannot activate must leave the capture before it untouched, with its
// format.
TEST_F(AppAudioCommands, ExcludeActivationFailureKeepsTheRunningCapture) {
    ASSERT_TRUE(start_main_capture(*states.audio, "out::Velmora F32").ok());
    // The pid is not checked when it is set. That no such process exists only shows when a capture
    // is started.
    call("set_main_capture_exclude", R"({"args":{"pid":2147483632,"name":"weg"}})");
    EXPECT_FALSE(is_capture_running(*states.audio));
    // Exclude mode concerns "out::" ids only, so this input starts normally and becomes the
    // capture that has to survive the failed start below.
    ASSERT_TRUE(start_main_capture(*states.audio, "in::Velmora Pipe").ok());
    auto started = start_main_capture(*states.audio, "out::Velmora F32");
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(),
              "Exclude-Loopback-Activation: Process-Loopback activation (möglicherweise ist die PID nicht "
              "audio-aktiv): kein laufender Prozess mit PID 2147483632");
    EXPECT_TRUE(is_capture_running(*states.audio));
    EXPECT_EQ(states.audio->channels.load(), 2u);
}

// Goes through the refusals first and then adds a source that works. The main capture never runs
// here; the test sets the main format and calls the mixing step itself.
TEST_F(AppAudioCommands, ApplicationSourceCarriesOnlyItsApplication) {
    TonePlayer first(VELMORA_TONE_TOOL, {"--freq", "440"});
    TonePlayer second(VELMORA_TONE_TOOL, {"--freq", "1000"});
    std::string args = R"({"args":{"pid":)" + std::to_string(first.pid()) + R"(,"name":"Tone A"}})";

    EXPECT_EQ(call("add_app_loopback_source", args),
              "error: Haupt-Capture läuft nicht — erst Audioquelle im Hauptfenster starten");
    // Setting a format is enough for the mixer to count the main capture as present, so the next
    // refusal is about the rate.
    set_main_format(*states.mixer, 44100, 2);
    EXPECT_EQ(call("add_app_loopback_source", args),
              "error: App-Loopback liefert immer 48 kHz — Haupt-Capture läuft aber auf 44100Hz. Bitte "
              "Haupt-Capture "
              "auf ein 48 kHz-Device wechseln.");
    set_main_format(*states.mixer, 48000, 2);
    EXPECT_EQ(
        call("add_app_loopback_source", R"({"args":{"pid":2147483632,"name":"weg"}})"),
        "error: Process-Loopback-Activation fehlgeschlagen: Process-Loopback activation (möglicherweise ist "
        "die PID nicht audio-aktiv): kein laufender Prozess mit PID 2147483632");
    // Checked after the three refusals, so none of them may have left a half-added source behind.
    EXPECT_TRUE(list_sources(*states.mixer).empty());

    std::string answer = call("add_app_loopback_source", args);
    auto parsed = json::parse(answer);
    ASSERT_TRUE(parsed.value) << answer;
    const json::Object& info = parsed.value->as_object();
    std::string id = info.find("id")->as_string();
    // Finding the prefix at position 0 means the id starts with it. What follows the second "::"
    // is not known beforehand, so the id is taken from the answer and put into the expected text
    // below.
    EXPECT_EQ(id.rfind("app::" + std::to_string(first.pid()) + "::", 0), 0u) << id;
    EXPECT_EQ(json::write_compact(*parsed.value),
              R"({"id":")" + id + R"(","name":"Tone A","device_id":"app::)" + std::to_string(first.pid()) +
                  R"(","kind":"app-loopback","sample_rate":48000,"channels":2,"gain":1.0,"muted":false,)"
                  R"("solo":false,"peak_l":0.0,"peak_r":0.0})");

    // Mixed into silent main blocks the way the main capture does, the source carries its tone only.
    std::vector<float> left;
    auto until = std::chrono::steady_clock::now() + 10s;
    // The peak stays at zero until sound from the player has been mixed, so these rounds only wait
    // for the source to come alive and their blocks are dropped.
    while (list_sources(*states.mixer).at(0).peak_l == 0.0f && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
        // 960 samples are 480 stereo frames, or 10 ms at 48 kHz, which matches the pause before
        // each block.
        std::vector<float> block(960, 0.0f);
        mix_sources_into(*states.mixer, block);
    }
    // 57600 left samples take 120 rounds of 480. Dropping the first 9600 leaves exactly one second
    // to measure.
    while (left.size() < 48000 + 9600) {
        std::this_thread::sleep_for(10ms);
        std::vector<float> block(960, 0.0f);
        mix_sources_into(*states.mixer, block);
        for (size_t i = 0; i < block.size(); i += 2) left.push_back(block[i]);
    }
    left.erase(left.begin(), left.begin() + 9600);  // the first blocks may still be filling the reserve
    expect_tone(left, 440, 1000);

    ASSERT_EQ(list_sources(*states.mixer).size(), 1u);
    EXPECT_TRUE(remove_source(*states.mixer, id).ok());
    EXPECT_TRUE(list_sources(*states.mixer).empty());
}

// The pid and the display name come from the player started here, while "name" is that of its
// program. The whole list is compared, so no other application may play on the server.
TEST_F(AppAudioCommands, ListAudioApps) {
    TonePlayer first(VELMORA_TONE_TOOL, {"--freq", "440", "--name", "Erster"});
    std::string answer = call("list_audio_apps");
    EXPECT_EQ(answer, R"([{"pid":)" + std::to_string(first.pid()) +
                          R"(,"name":"velmora-tone","display_name":"Erster","is_active":true}])");
}

}  // namespace
}  // namespace velmora
