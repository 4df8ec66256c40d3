// Closing the window while a recording runs: the encoder is stopped first, so the file is a complete
// MP3 that a real decoder reads to its end.
#include "core/recording_on_close.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../audio/audio_test_support.h"

namespace velmora {
namespace {

TEST(RecordingOnClose, StopsTheRunningEncoderAndLeavesACompleteFile) {
    test::TempDir dir;
    const auto path = dir / "recording.mp3";
    auto started = start_encoder_thread(48000, 2, 128, EncoderCodec::Mp3, EncoderOutput::file(path));
    ASSERT_TRUE(started) << started.error();
    SharedStates states;
    states.encoder = std::make_shared<EncoderSlot>();
    states.encoder->handle = std::move(*started);

    // One second of a tone, as a capture would deliver it, while the recording keeps running.
    const auto tone = test::sine(440, 48000, 2, 48000);
    Sender<AudioBlock> input = states.encoder->handle->input;
    for (size_t at = 0; at < tone.size(); at += 960) {
        AudioBlock block{
            std::vector<float>(tone.begin() + at, tone.begin() + std::min(tone.size(), at + 960)), 2};
        while (input.try_send(block) == SendStatus::Full)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Wait until the encoder has taken in nearly the whole second (128 kbit/s is 16000 bytes a second;
    // LAME holds back a few frames until the flush), as a capture delivering in real time would have.
    for (int i = 0; i < 500 && states.encoder->handle->bytes() < 14000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    stop_recording_on_close(states);
    EXPECT_EQ(states.encoder->handle, nullptr);

    int rc = -1;
    const std::string info = test::run("mpg123 -t -v '" + path.string() + "' 2>&1", &rc);
    EXPECT_EQ(rc, 0) << info;
    EXPECT_EQ(info.find("rror"), std::string::npos) << info;
    const std::string frames = test::run(
        "ffprobe -v error -count_frames -select_streams a -show_entries "
        "stream=nb_read_frames -of csv=p=0 '" +
            path.string() + "' 2>&1",
        &rc);
    EXPECT_EQ(rc, 0) << frames;
    EXPECT_GT(std::stoi(frames), 30) << "about a second of MP3 frames";
}

TEST(RecordingOnClose, NothingRunningIsNothingToDo) {
    SharedStates none;
    stop_recording_on_close(none);
    SharedStates idle;
    idle.encoder = std::make_shared<EncoderSlot>();
    stop_recording_on_close(idle);
    EXPECT_EQ(idle.encoder->handle, nullptr);
}

}  // namespace
}  // namespace velmora
