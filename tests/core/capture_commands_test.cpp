// The capture and recording command bodies on the scripted device layer, with the real chain worker
// and the real MP3 encoder writing into a temporary folder.
#include "core/capture_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "audio/audio_state.h"
#include "audio/encoder.h"
#include "audio/mixer.h"
#include "core/arg_records.h"
#include "core/profile_state.h"
#include "fake_device_layer.h"
#include "vst3/chain/gui_thread.h"
#include "vst3/chain/worker.h"
#include "wait_for.h"

using namespace velmora;
using namespace std::chrono_literals;
using velmora::testing::FakeDeviceLayer;
namespace fs = std::filesystem;

namespace {

// Calls the command bodies directly, without the dispatcher. Sound delivered to a scripted stream
// passes through the capture to the real worker and from there to the encoder, so one call's
// effects show in the next.
struct CaptureCommands : ::testing::Test {
    // The tests keep their own hold on the layer to reach the streams that the commands open on
    // it.
    std::shared_ptr<FakeDeviceLayer> layer = std::make_shared<FakeDeviceLayer>();
    SharedStates states;
    // The process id keeps test runs at the same time out of each other's folders.
    fs::path folder = fs::temp_directory_path() / ("velmora-capture-commands-" + std::to_string(getpid()));

    void SetUp() override {
        // The devices differ where the tests look: six channels exceed what the encoder takes, and
        // the microphone has one channel and another rate.
        layer->outputs = {FakeDeviceLayer::device("Speakers", 2, 48000),
                          FakeDeviceLayer::device("Surround", 6, 48000)};
        layer->inputs = {FakeDeviceLayer::device("Mic", 1, 44100, audio_dev::SampleFormat::I16)};
        states.audio = create_audio_state(layer);
        states.worker = *spawn_plugin_worker();
        // Here the capture feeds the worker's own input; without this link no sound would reach an
        // encoder.
        set_chain_input(*states.audio, states.worker->input);
        states.gui = std::make_shared<GuiThread>();
        states.mixer = create_mixer_state(layer);
        attach_mixer(*states.audio, states.mixer);
        states.encoder = std::make_shared<EncoderSlot>();
        states.profiles = std::make_shared<ProfileState>();
        // Recordings land in the temporary folder because the encoder command takes its target
        // from the profile settings.
        states.profiles->store.settings.recording_dir = folder.string();
    }
    void TearDown() override {
        // The handle is guarded by this mutex. It is dropped first, and the folder with the
        // recordings is removed after it.
        std::lock_guard lock(states.encoder->mutex);
        states.encoder->handle.reset();
        fs::remove_all(folder);
    }

    // The input must hold exactly the type that the body casts to; commands without input get an
    // empty any. Success and failure both come back as text, the latter with "error: " in front.
    std::string run(Result<json::Value> (*body)(CommandCall&), std::any input = {}) {
        CommandCall call{"test", std::move(input), states};
        auto r = body(call);
        return r.ok() ? json::write_compact(*r) : "error: " + r.error();
    }
    // The conversion matters: given the bare pointer, the any would hold a const char* and not a
    // string.
    std::string start_capture(const char* id) { return run(start_capture_command, std::string(id)); }
    std::string start_encoder(uint32_t kbps) { return run(start_encoder_command, StartEncoderArgs{kbps}); }
    uint16_t worker_channels() {
        std::lock_guard lock(states.worker->shared->channels_mutex);
        return states.worker->shared->channels;
    }
    // Tells whether the worker currently has an encoder to pass its sound to.
    bool worker_has_output() {
        std::lock_guard lock(states.worker->shared->output_mutex);
        return bool(states.worker->shared->output);
    }
    // About `seconds` of a 440 Hz tone through the running capture.
    void play(double seconds) {
        // Uses the stream opened last, so a capture must have been started before.
        auto& stream = *layer->streams.back();
        const int rate = 48000, ch = stream.config.channels;
        // The phase lives on across blocks and calls, which keeps the sine free of jumps where two
        // blocks meet.
        static double phase = 0;
        for (int block = 0; block < seconds * 100; ++block) {
            // One block is 10 ms: 480 frames, or 960 samples for two channels. play(0.5) sends 50
            // of them with only 1 ms between, so the sound arrives faster than real time.
            std::vector<float> s(rate / 100 * ch);
            for (size_t f = 0; f < s.size() / ch; ++f, phase += 2 * M_PI * 440 / rate)
                for (int c = 0; c < ch; ++c) s[f * ch + c] = 0.5f * float(std::sin(phase));
            stream.deliver_f32(s);
            std::this_thread::sleep_for(1ms);
        }
    }
};

// The worker starts out with two channels. The failed start must leave that number alone, and only
// the opened six-channel device changes it.
TEST_F(CaptureCommands, StartCaptureTellsTheWorkerItsChannelsOnlyOnSuccess) {
    EXPECT_EQ(start_capture("out::Nowhere"), "error: Output-Device 'Nowhere' nicht gefunden");
    EXPECT_EQ(worker_channels(), 2);
    EXPECT_EQ(
        start_capture("out::Surround"),
        R"({"ok":true,"device":{"id":"out::Surround","name":"Surround","kind":"out","is_default":false,"channels":6,"sample_rate":48000}})");
    EXPECT_EQ(worker_channels(), 6);
}

TEST_F(CaptureCommands, EncoderTakesTheCapturesRateAndAtMostTwoChannels) {
    // The encoder takes its rate and channels from the capture, so without one there is nothing to
    // start it with.
    EXPECT_EQ(start_encoder(128), "error: Capture läuft nicht — erst Capture starten");
    ASSERT_EQ(start_capture("in::Mic").rfind("{\"ok\":true", 0), 0u);
    std::string answer = start_encoder(128);
    EXPECT_NE(answer.find(R"("sample_rate":44100,"channels":1,"bitrate_kbps":128})"), std::string::npos)
        << answer;
    EXPECT_NE(answer.find(folder.string() + "/velmora-recording-"), std::string::npos) << answer;
    ASSERT_EQ(start_capture("out::Surround").rfind("{\"ok\":true", 0), 0u);
    // Six captured channels become two in the recording, while the mono microphone above stayed at
    // one.
    answer = start_encoder(128);
    EXPECT_NE(answer.find(R"("sample_rate":48000,"channels":2,"bitrate_kbps":128})"), std::string::npos)
        << answer;
}

TEST_F(CaptureCommands, RejectedBitrateLeavesTheRunningEncoder) {
    ASSERT_EQ(start_capture("out::Speakers").rfind("{\"ok\":true", 0), 0u);
    ASSERT_EQ(start_encoder(128).rfind("{\"ok\":true", 0), 0u);
    // The address is remembered to show later that the very same encoder is still in place, not a
    // new one with equal settings.
    EncoderHandle* running = states.encoder->handle.get();
    std::string answer = start_encoder(224);
    EXPECT_EQ(answer.rfind("error: ", 0), 0u) << answer;
    EXPECT_NE(answer.find("224"), std::string::npos) << answer;
    // The refused start leaves no empty recording behind: only the running one is in the folder.
    size_t recordings = 0;
    // Each regular file adds one to the count, as true counts as 1.
    for (const auto& entry : fs::directory_iterator(folder)) recordings += entry.is_regular_file();
    EXPECT_EQ(recordings, 1u);
    EXPECT_EQ(states.encoder->handle.get(), running);
    EXPECT_TRUE(worker_has_output());
    play(0.3);
    EXPECT_GT(running->bytes(), 0u) << "the worker still feeds the first encoder";
}

TEST_F(CaptureCommands, SecondRecordingLetsTheFirstFinishItsFile) {
    ASSERT_EQ(start_capture("out::Speakers").rfind("{\"ok\":true", 0), 0u);
    ASSERT_EQ(start_encoder(128).rfind("{\"ok\":true", 0), 0u);
    // The path is copied now because the second start puts another handle into the slot.
    fs::path first = *states.encoder->handle->output_path;
    play(1.0);
    // There is no stop in between: starting again is itself what ends the first recording.
    ASSERT_EQ(start_encoder(128).rfind("{\"ok\":true", 0), 0u);
    fs::path second = *states.encoder->handle->output_path;
    EXPECT_NE(first, second);
    play(0.5);
    EXPECT_NE(run(encoder_status_command).find(second.string()), std::string::npos);
    // The first encoder ends by itself once its input closes and completes its file: about 16000 bytes
    // for the second it was given at 128 kbit/s.
    std::error_code ec;
    // 128 kbit/s are 16000 bytes a second, so 10000 is passed well before the full second is
    // written. With an error code file_size does not throw but returns the largest possible
    // number, which would count as large enough; hence the check of ec.
    const auto completed = [&] { return fs::file_size(first, ec) > 10000u && !ec; };
    EXPECT_TRUE(velmora::testing::wait_for(completed, 10s)) << fs::file_size(first, ec) << " bytes";
}

// Stopping with nothing running is not an error, so a caller need not ask for the status first.
TEST_F(CaptureCommands, StopsAnswerEmptyStatusWhenNothingRuns) {
    const std::string empty = R"({"running":false,"bytes_written":0,"output_path":null})";
    EXPECT_EQ(run(stop_encoder_command), empty);
    EXPECT_EQ(run(encoder_status_command), empty);
    EXPECT_EQ(run(stop_capture_command), "null");
    EXPECT_EQ(run(get_levels_command), R"({"l":0.0,"r":0.0,"running":false})");
}

TEST_F(CaptureCommands, StopEncoderAnswersWhatWasWritten) {
    ASSERT_EQ(start_capture("out::Speakers").rfind("{\"ok\":true", 0), 0u);
    ASSERT_EQ(start_encoder(128).rfind("{\"ok\":true", 0), 0u);
    fs::path path = *states.encoder->handle->output_path;
    play(0.5);
    std::string status = run(encoder_status_command);
    // Only the start of the answer is compared, as the byte count depends on how far the encoder
    // has got.
    EXPECT_EQ(status.rfind(R"({"running":true,"bytes_written":)", 0), 0u) << status;
    // The answer still carries the bytes and the path although the handle is gone afterwards, so
    // both have to be taken before it is dropped.
    std::string stopped = run(stop_encoder_command);
    EXPECT_EQ(stopped.rfind(R"({"running":false,"bytes_written":)", 0), 0u) << stopped;
    EXPECT_EQ(stopped.find(R"("bytes_written":0,)"), std::string::npos) << "bytes were counted";
    EXPECT_NE(stopped.find(path.string()), std::string::npos);
    EXPECT_FALSE(worker_has_output());
    EXPECT_FALSE(states.encoder->handle);
}

// Stopping the capture alone must also end the recording, take the output from the worker, release
// the device stream and reset the levels.
TEST_F(CaptureCommands, StopCaptureEndsRecordingAndCapture) {
    ASSERT_EQ(start_capture("out::Speakers").rfind("{\"ok\":true", 0), 0u);
    ASSERT_EQ(start_encoder(128).rfind("{\"ok\":true", 0), 0u);
    play(0.3);
    EXPECT_NE(run(get_levels_command), R"({"l":0.0,"r":0.0,"running":true})");
    EXPECT_EQ(run(stop_capture_command), "null");
    EXPECT_FALSE(states.encoder->handle);
    EXPECT_FALSE(worker_has_output());
    EXPECT_TRUE(layer->streams.back()->released);
    EXPECT_EQ(run(get_levels_command), R"({"l":0.0,"r":0.0,"running":false})");
}

}  // namespace
