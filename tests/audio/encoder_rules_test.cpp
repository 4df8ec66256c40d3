// Start rules of the encoder (bitrates, messages), recording file names and drop reports.
#include <gtest/gtest.h>

#include <chrono>

#include "audio/drop_report.h"
#include "audio/encoder.h"
#include "audio/mp3_encoder.h"
#include "audio/recording_path.h"
#include "audio_test_support.h"

namespace velmora {
namespace {

// Checks rules around encoding with tables of inputs and expected results. The bitrate test starts
// real encoder threads and stops them again, then uses the network channel to prove that no sender
// is left. The other tests call plain functions for error names and file names, or pass explicit
// times to a drop reporter, so they need neither a thread nor the current time.
TEST(EncoderStart, BitrateRanges) {
    struct Case {
        EncoderCodec codec;
        uint32_t kbps;
        const char* error;  // nullptr: starts
    };
    // MP3 takes the listed rates rather than a range: 224 and 288 lie between accepted values and
    // are refused. Opus takes a range with both ends included, so 6 and 510 start while 5 and 511
    // fail.
    const Case cases[] = {
        {EncoderCodec::Mp3, 64, nullptr},
        {EncoderCodec::Mp3, 96, nullptr},
        {EncoderCodec::Mp3, 128, nullptr},
        {EncoderCodec::Mp3, 160, nullptr},
        {EncoderCodec::Mp3, 192, nullptr},
        {EncoderCodec::Mp3, 256, nullptr},
        {EncoderCodec::Mp3, 320, nullptr},
        {EncoderCodec::Mp3, 224, "Bitrate 224 kbps nicht unterstützt"},
        {EncoderCodec::Mp3, 288, "Bitrate 288 kbps nicht unterstützt"},
        {EncoderCodec::Mp3, 0, "Bitrate 0 kbps nicht unterstützt"},
        {EncoderCodec::Mp3, 32, "Bitrate 32 kbps nicht unterstützt"},
        {EncoderCodec::Opus, 6, nullptr},
        {EncoderCodec::Opus, 510, nullptr},
        {EncoderCodec::Opus, 5, "Opus-Bitrate 5 kbps ausserhalb Range (6..510)"},
        {EncoderCodec::Opus, 511, "Opus-Bitrate 511 kbps ausserhalb Range (6..510)"},
    };
    for (const Case& c : cases) {
        auto [network, receiver] = make_channel<EncodedChunk>(kNetworkCapacity);
        auto started = start_encoder_thread(48000, 2, c.kbps, c.codec, EncoderOutput::to_network(network));
        if (!c.error) {
            ASSERT_TRUE(started) << c.kbps << ": " << started.error();
            EXPECT_FALSE(started.value()->output_path);
            // Must come before the channel check below, because a running encoder would still hold
            // its sender.
            drop_encoder_handle(std::move(*started));
        } else {
            ASSERT_FALSE(started) << c.kbps;
            EXPECT_EQ(started.error(), c.error);
        }
        // Gives up the test's own sender; with it alive the channel could not report Disconnected.
        network = Sender<EncodedChunk>{};
        // Nothing keeps the network channel open afterwards: no thread, no copied sender.
        EncodedChunk chunk;
        RecvStatus got;
        // Discards chunks the encoder may have left behind. The loop ends on an empty or a
        // disconnected channel, and an empty one would mean that a sender still exists.
        while ((got = receiver.try_recv(chunk)) == RecvStatus::Ok) {
        }
        EXPECT_EQ(got, RecvStatus::Disconnected) << c.kbps;
    }
}

TEST(EncoderStart, LameResultNames) {
    // The same number has a different meaning in each phase: -1 is "Generic" during setup but
    // "BufferTooSmall" while encoding. A code unknown to a phase keeps its number, as in
    // "Other(-2)".
    struct Case {
        int result;
        const char* setup;
        const char* encode;
    };
    const Case cases[] = {
        {-1, "Generic", "BufferTooSmall"},    {-2, "Other(-2)", "NoMem"},
        {-3, "Other(-3)", "InvalidState"},    {-4, "Other(-4)", "PsychoAcoustic"},
        {-10, "NoMem", "Other(-10)"},         {-11, "BadBRate", "Other(-11)"},
        {-12, "BadSampleFreq", "Other(-12)"}, {-13, "InternalError", "Other(-13)"},
        {-99, "Other(-99)", "Other(-99)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lame_setup_error_name(c.result), c.setup);
        EXPECT_EQ(lame_encode_error_name(c.result), c.encode);
    }
}

TEST(RecordingPath, NamesFromUtcTime) {
    struct Case {
        int64_t seconds;
        unsigned suffix;
        const char* name;
    };
    // Times before 1970 are treated as 0, so -5 gives the same name as 0. Suffix 0 adds nothing,
    // while 2 appends "-2" before the extension.
    const Case cases[] = {
        {0, 0, "velmora-recording-19700101-000000.mp3"},
        {-5, 0, "velmora-recording-19700101-000000.mp3"},
        {951782400, 0, "velmora-recording-20000229-000000.mp3"},  // leap day of a century year
        {1709251199, 0, "velmora-recording-20240229-235959.mp3"},
        {1735689599, 0, "velmora-recording-20241231-235959.mp3"},
        {4102444800, 2, "velmora-recording-21000101-000000-2.mp3"},
        {1234567890, 1, "velmora-recording-20090213-233130-1.mp3"},
    };
    for (const Case& c : cases) EXPECT_EQ(recording_file_name(c.seconds, "mp3", c.suffix), c.name);
    EXPECT_EQ(recording_file_name(0, "ogg"), "velmora-recording-19700101-000000.ogg");
}

TEST(DropReporter, ReportsAtADropAfterEachPeriod) {
    using namespace std::chrono_literals;
    // All times are offsets from this fixed point, so the test does not depend on the clock.
    const auto t0 = DropReporter::Clock::time_point{} + 100s;
    DropReporter drops(t0);
    struct Step {
        std::chrono::milliseconds at;
        bool report;
        uint64_t dropped, seconds;
    };
    // Every step is a drop, and a report counts itself: 1000, 4999 and 5000 ms make 3. The next
    // report comes 18.5 s later and gives 18 whole seconds. At 28000 ms just 4.5 s have passed
    // since then, so the report waits for the drop at 28600 ms.
    const Step steps[] = {
        {1000ms, false, 0, 0},  {4999ms, false, 0, 0}, {5000ms, true, 3, 5},
        {5001ms, false, 0, 0},  {9999ms, false, 0, 0}, {23500ms, true, 3, 18},  // quiet time made no report
        {28000ms, false, 0, 0}, {28600ms, true, 2, 5},
    };
    // The steps share one reporter, so each result depends on the drops before it.
    for (const Step& s : steps) {
        const auto report = drops.on_drop(t0 + s.at);
        ASSERT_EQ(report.has_value(), s.report) << s.at.count();
        if (report) {
            EXPECT_EQ(report->dropped, s.dropped) << s.at.count();
            EXPECT_EQ(report->seconds, s.seconds) << s.at.count();
        }
    }
}

}  // namespace
}  // namespace velmora
