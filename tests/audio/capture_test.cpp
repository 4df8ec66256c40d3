// Main capture and levels on the scripted device layer: conversions, peaks, ids and every failure
// of a start, including that a failed start leaves the running capture alone.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/audio_device.h"
#include "audio/audio_state.h"
#include "audio/capture_samples.h"
#include "audio/mixer.h"
#include "fake_device_layer.h"

using namespace velmora;
using namespace velmora::audio_dev;
using velmora::testing::FakeDeviceLayer;

namespace {

// Feeds sample blocks first straight into the conversion and peak functions, then through a
// started capture whose streams come from a scripted layer. A delivered block is converted to
// float, measured for the peaks held in the audio state and sent into the chain channel, where the
// fixture reads it back. A successful start also writes rate and channel count to the state and
// the attached mixer, so the tests compare both. The device list at the end needs just a layer, no
// state.
TEST(CaptureSamples, ConvertsSixteenBitFormatsToFloat) {
    std::vector<int16_t> s16 = {-32768, 16384, 0, 32767};
    // Signed samples are divided by 32768, so 16384 gives 0.5 and 32767 stays just below 1. The
    // divisor is a power of two, which makes these results exact and lets the test compare without
    // a tolerance.
    auto f = to_float_block({SampleFormat::I16, s16.data(), s16.size()});
    EXPECT_EQ(f, (std::vector<float>{-1.0f, 0.5f, 0.0f, 32767.0f / 32768.0f}));
    // Unsigned samples have their midpoint at 32768, which is taken off before the division:
    // (49152 - 32768) / 32768 = 0.5.
    std::vector<uint16_t> u16 = {0, 32768, 49152};
    f = to_float_block({SampleFormat::U16, u16.data(), u16.size()});
    EXPECT_EQ(f, (std::vector<float>{-1.0f, 0.0f, 0.5f}));
    // Float input passes through unchanged; -2.0 shows that values beyond full scale are not
    // clamped.
    std::vector<float> f32 = {0.25f, -2.0f};
    EXPECT_EQ(to_float_block({SampleFormat::F32, f32.data(), f32.size()}), f32);
}

TEST(CaptureSamples, PeaksPerChannelLayout) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Peaks are the largest absolute values. In the six-channel case the two frames give max(0.1,
    // 0.3) on the left and max(0.2, 0.1) on the right, while the louder samples of the other
    // channels have no effect. In the partial-frame case, reading the last 0.9 would lift the left
    // peak from 0.1 to 0.9.
    struct Case {
        const char* what;
        std::vector<float> samples;
        uint16_t channels;
        float left, right;
    } cases[] = {
        {"mono takes every sample for both", {0.5f, -0.8f}, 1, 0.8f, 0.8f},
        {"six channels read only the first two",
         {0.1f, -0.2f, 0.9f, 0.9f, 0.9f, 0.9f, -0.3f, 0.1f, 1, 1, 1, 1},
         6,
         0.3f,
         0.2f},
        {"a trailing partial frame is not read", {0.1f, 0.2f, 0.9f}, 2, 0.1f, 0.2f},
        {"shorter than a frame gives zero", {0.7f}, 2, 0.0f, 0.0f},
        {"not-a-number leaves the maximum", {nan, 0.4f, 0.3f, nan}, 2, 0.3f, 0.4f},
    };
    for (auto& c : cases) {
        Peaks p = block_peaks(c.samples, c.channels);
        EXPECT_FLOAT_EQ(p.left, c.left) << c.what;
        EXPECT_FLOAT_EQ(p.right, c.right) << c.what;
    }
}

// Holds both ends of a capture: the scripted layer that delivers blocks and the channel end that
// receives them. State and mixer share the layer, so a test can change its script after SetUp and
// the next start sees it.
struct CaptureFixture : ::testing::Test {
    std::shared_ptr<FakeDeviceLayer> layer = std::make_shared<FakeDeviceLayer>();
    std::shared_ptr<AudioState> state;
    std::shared_ptr<MixerState> mixer;
    Receiver<AudioBlock> chain;

    // Rebuilds state, channel and mixer from the current layer, so a test may also call it by hand
    // after replacing the layer.
    void SetUp() override {
        // Tests address devices by index, so the order matters. The name "A::B" contains the
        // separator of the ids, and the old card delivers unsigned samples.
        layer->outputs = {FakeDeviceLayer::device("Speakers", 2, 48000),
                          FakeDeviceLayer::device("A::B", 6, 48000),
                          FakeDeviceLayer::device("Old Card", 2, 44100, SampleFormat::U16)};
        layer->inputs = {FakeDeviceLayer::device("Mic", 1, 44100, SampleFormat::I16)};
        state = create_audio_state(layer);
        auto [tx, rx] = make_channel<AudioBlock>(kChainInputCapacity);
        chain = std::move(rx);
        set_chain_input(*state, std::move(tx));
        mixer = create_mixer_state(layer);
        // Without the mixer attached, a start would have nowhere to put the main rate and channel
        // count that the tests read from it.
        attach_mixer(*state, mixer);
    }
    // Does not wait: an empty and a disconnected channel both give nullopt. Tests call it right
    // after a delivery, so the block must already be in the channel when the delivery returns.
    std::optional<AudioBlock> next_block() {
        AudioBlock b;
        if (chain.try_recv(b) != RecvStatus::Ok) return std::nullopt;
        return b;
    }
};

TEST_F(CaptureFixture, StartFailuresAnswerTheirMessage) {
    // A null script leaves the layer as SetUp made it, so the id alone causes the failure.
    // "in::Speakers" fails although an output has that name, because the prefix selects the list
    // that is searched.
    struct Case {
        const char* id;
        std::function<void(FakeDeviceLayer&)> script;
        const char* message;
    } cases[] = {
        {"Speakers", nullptr, "Ungültige Device-ID: Speakers"},
        {"usb::Speakers", nullptr, "Unbekannter Device-Typ: usb"},
        {"out::Speakers", [](auto& l) { l.output_enum_error = "server gone"; },
         "Kann Output-Devices nicht enumerieren: server gone"},
        {"in::Mic", [](auto& l) { l.input_enum_error = "server gone"; },
         "Kann Input-Devices nicht enumerieren: server gone"},
        {"out::Nowhere", nullptr, "Output-Device 'Nowhere' nicht gefunden"},
        {"in::Speakers", nullptr, "Input-Device 'Speakers' nicht gefunden"},
        {"in::Mic",
         [](auto& l) {
             l.inputs[0].config.reset();
             l.inputs[0].config_error = "no spec";
         },
         "Kein Default-Input-Config für 'Mic': no spec"},
        {"out::Speakers", [](auto& l) { l.outputs[0].config->format = SampleFormat::I32; },
         "Sample-Format I32 nicht unterstützt"},
        {"out::Speakers", [](auto& l) { l.build_error = "no such source"; },
         "Stream-Build fehlgeschlagen: no such source"},
        {"out::Speakers", [](auto& l) { l.start_error = "cannot uncork"; },
         "Stream-Start fehlgeschlagen: cannot uncork"},
    };
    for (auto& c : cases) {
        // A fresh layer for each case keeps one case's scripted error out of the next. SetUp must
        // follow, since the state still holds the old layer.
        layer = std::make_shared<FakeDeviceLayer>();
        SetUp();
        if (c.script) c.script(*layer);
        auto r = start_main_capture(*state, c.id);
        ASSERT_FALSE(r.ok()) << c.id;
        EXPECT_EQ(r.error(), c.message);
        EXPECT_FALSE(is_capture_running(*state)) << c.message;
        // Matters most for the start error, where a stream was already built; with no recorded
        // streams the loop checks nothing.
        for (auto& s : layer->streams) EXPECT_TRUE(s->released) << "a failed start keeps nothing open";
    }
}

TEST_F(CaptureFixture, FailedStartLeavesTheRunningCaptureAndItsFormat) {
    ASSERT_TRUE(start_main_capture(*state, "out::Speakers").ok());
    // Keeps its own pointer to the first stream, because later starts may add further streams to
    // the list.
    auto running = layer->streams.back();

    // Clears both scripted errors first, so each call fails for its own reason. The microphone has
    // 1 channel at 44100 Hz, so a format stored too early would show up against the expected 2
    // channels at 48000 Hz.
    auto fail_with = [&](std::function<void()> script, const char* id) {
        layer->build_error.reset();
        layer->start_error.reset();
        script();
        EXPECT_FALSE(start_main_capture(*state, id).ok()) << id;
        EXPECT_EQ(state->sample_rate.load(), 48000u);
        EXPECT_EQ(state->channels.load(), 2u);
        EXPECT_EQ(mixer->main_sample_rate.load(), 48000u);
        EXPECT_EQ(mixer->main_channels.load(), 2);
        EXPECT_TRUE(running->playing && !running->released);
        EXPECT_TRUE(is_capture_running(*state));
    };
    fail_with([&] { layer->start_error = "busy"; }, "in::Mic");
    fail_with([&] { layer->build_error = "gone"; }, "in::Mic");
    // The changed format is not undone by the helper, so this case has to come last.
    fail_with([&] { layer->inputs[0].config->format = SampleFormat::F64; }, "in::Mic");

    // The old capture still feeds the chain.
    running->deliver_f32({0.25f, -0.5f});
    auto b = next_block();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->samples, (std::vector<float>{0.25f, -0.5f}));
}

TEST_F(CaptureFixture, StartAnswersTheIdsKindAndReplacesThePreviousCapture) {
    auto first = start_main_capture(*state, "out::Speakers");
    ASSERT_TRUE(first.ok());
    // Only the first separator splits the id: "out" is the kind and "A::B" the whole name.
    auto second = start_main_capture(*state, "out::A::B");
    ASSERT_TRUE(second.ok()) << second.error();
    // The answer carries the id's short kind "out", whereas the device list says "output".
    EXPECT_EQ(
        write_compact(to_json(*second)),
        R"({"id":"out::A::B","name":"A::B","kind":"out","is_default":false,"channels":6,"sample_rate":48000})");
    // The replaced stream stays in the layer's list, so index 0 is still the first capture and
    // index 1 the new one.
    EXPECT_TRUE(layer->streams[0]->released);
    EXPECT_EQ(layer->streams[1]->device.name, "A::B");
    EXPECT_EQ(state->channels.load(), 6u);
    EXPECT_EQ(mixer->main_channels.load(), 6);

    // Six channels: peaks of channels 1 and 2, the block goes on whole with its channel count.
    layer->streams[1]->deliver_f32({0.1f, -0.2f, 0.9f, 0.9f, 0.9f, 0.9f});
    EXPECT_FLOAT_EQ(state->peak_l->load(), 0.1f);
    EXPECT_FLOAT_EQ(state->peak_r->load(), 0.2f);
    auto b = next_block();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->channels, 6);
    EXPECT_EQ(b->samples.size(), 6u);
}

TEST_F(CaptureFixture, UnsignedSixteenBitDeviceIsConvertedOnTheWay) {
    auto r = start_main_capture(*state, "out::Old Card");
    ASSERT_TRUE(r.ok()) << r.error();
    // Two stereo frames, (0, 32768) and (49152, 16384), become (-1, 0) and (0.5, -0.5). The left
    // peak is therefore 1 and the right 0.5.
    std::vector<uint16_t> raw = {0, 32768, 49152, 16384};
    layer->streams.back()->deliver(raw, SampleFormat::U16);
    auto b = next_block();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->samples, (std::vector<float>{-1.0f, 0.0f, 0.5f, -0.5f}));
    EXPECT_FLOAT_EQ(state->peak_l->load(), 1.0f);
    EXPECT_FLOAT_EQ(state->peak_r->load(), 0.5f);
}

TEST_F(CaptureFixture, EmptyBlockKeepsPeaksAndIsStillSent) {
    ASSERT_TRUE(start_main_capture(*state, "in::Mic").ok());
    // The microphone is mono, so the larger magnitude, 24576 / 32768 = 0.75, becomes the peak of
    // both sides.
    std::vector<int16_t> block = {16384, -24576};
    layer->streams.back()->deliver(block, SampleFormat::I16);
    // Has no frames to measure, so the peaks must keep 0.75 rather than fall to zero.
    layer->streams.back()->deliver(std::vector<int16_t>{}, SampleFormat::I16);
    EXPECT_FLOAT_EQ(state->peak_l->load(), 0.75f);
    EXPECT_FLOAT_EQ(state->peak_r->load(), 0.75f);
    // Takes the filled block off first; the channel keeps the order of delivery.
    ASSERT_TRUE(next_block());
    auto empty = next_block();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->samples.empty());
}

TEST_F(CaptureFixture, StopEndsTheCaptureAndClearsThePeaks) {
    ASSERT_TRUE(start_main_capture(*state, "out::Speakers").ok());
    // The pointer outlives the capture, so the pause count and release can be read after the stop.
    auto stream = layer->streams.back();
    stream->deliver_f32({0.5f, 0.5f});
    stop_main_capture(*state);
    EXPECT_FALSE(is_capture_running(*state));
    EXPECT_EQ(stream->pauses, 1);
    EXPECT_TRUE(stream->released);
    EXPECT_EQ(state->peak_l->load(), 0.0f);
    EXPECT_EQ(state->peak_r->load(), 0.0f);
    // Rate and channels keep describing the last capture.
    EXPECT_EQ(state->sample_rate.load(), 48000u);
    stop_main_capture(*state);  // harmless when idle
}

TEST_F(CaptureFixture, NewChainInputReachesTheRunningCapture) {
    ASSERT_TRUE(start_main_capture(*state, "out::Speakers").ok());
    auto [tx, rx] = make_channel<AudioBlock>(4);
    // Swaps the sender while the stream runs. The delivery below must use the sender now in the
    // state, not one remembered from the start.
    set_chain_input(*state, std::move(tx));
    layer->streams.back()->deliver_f32({0.1f, 0.1f});
    AudioBlock b;
    EXPECT_EQ(rx.try_recv(b), RecvStatus::Ok);
    EXPECT_FALSE(next_block()) << "the old channel gets nothing more";
}

TEST_F(CaptureFixture, FullChainDropsWithoutWaiting) {
    auto [tx, rx] = make_channel<AudioBlock>(2);
    set_chain_input(*state, std::move(tx));
    ASSERT_TRUE(start_main_capture(*state, "out::Speakers").ok());
    // Nothing reads the channel during the loop, so a send that waited for room would hang here.
    // With capacity 2, three of the five blocks are dropped.
    for (int i = 0; i < 5; ++i) layer->streams.back()->deliver_f32({0.1f, 0.1f});
    EXPECT_EQ(rx.len(), 2u);
}

TEST(DeviceList, NamesDefaultsAndFallbacks) {
    FakeDeviceLayer layer;
    layer.outputs = {FakeDeviceLayer::device("Speakers", 2, 48000),
                     FakeDeviceLayer::device("HDMI", 8, 96000)};
    // An output without name and config is listed as "(unbekannt)" with 2 channels at 44100 Hz.
    layer.outputs[1].name.reset();
    layer.outputs[1].config.reset();
    layer.inputs = {FakeDeviceLayer::device("Mic", 2, 48000)};
    // The microphone was made with 2 channels at 48000 Hz, so the listed 1 channel at 44100 Hz can
    // come only from the input fallback.
    layer.inputs[0].config.reset();
    layer.default_output = layer.outputs[0];

    std::string all;
    // One line per device makes the comparison cover the order too: outputs first, then inputs.
    for (auto& d : list_audio_devices(layer)) all += write_compact(to_json(d)) + "\n";
    const std::string expected =
        R"x({"id":"out::Speakers","name":"Speakers [Loopback]","kind":"output","is_default":true,"channels":2,"sample_rate":48000}
{"id":"out::(unbekannt)","name":"(unbekannt) [Loopback]","kind":"output","is_default":false,"channels":2,"sample_rate":44100}
{"id":"in::Mic","name":"Mic","kind":"input","is_default":false,"channels":1,"sample_rate":44100}
)x";
    EXPECT_EQ(all, expected);

    // A failed output enumeration costs just the outputs; the inputs are still listed.
    layer.output_enum_error = "down";
    auto only_inputs = list_audio_devices(layer);
    ASSERT_EQ(only_inputs.size(), 1u);
    EXPECT_EQ(only_inputs[0].kind, "input");
}

}  // namespace
