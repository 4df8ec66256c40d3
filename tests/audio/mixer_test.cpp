// The mixer of additional device sources on the scripted device layer.
#include "audio/mixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "fake_device_layer.h"

using namespace velmora;
using namespace velmora::audio_dev;
using velmora::testing::FakeDeviceLayer;
using velmora::testing::FakeStreamControl;

namespace {

// Each test gets a scripted layer and a mixer built on it, with the main capture set to 48 kHz
// stereo. Tests reach delivered streams through `layer->streams`, in the order in which the
// sources were added.
struct MixerFixture : ::testing::Test {
    std::shared_ptr<FakeDeviceLayer> layer = std::make_shared<FakeDeviceLayer>();
    std::shared_ptr<MixerState> mixer = create_mixer_state(layer);

    // Also called by hand in tests that replace `layer` and `mixer` for each case. The mixer has
    // to be created from the new layer first, because this sets the main format on whichever mixer
    // is current.
    void SetUp() override {
        layer->outputs = {FakeDeviceLayer::device("Bus", 2, 48000),
                          FakeDeviceLayer::device("Surround", 6, 48000),
                          FakeDeviceLayer::device("CD", 2, 44100)};
        layer->inputs = {FakeDeviceLayer::device("Mic", 1, 48000, SampleFormat::I16)};
        set_main_format(*mixer, 48000, 2);
    }
    SourceInfo add(const char* id) {
        auto r = add_device_source(*mixer, id);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
        return *r;
    }
    // `n` counts samples over all channels, not frames. The block starts silent, so what comes
    // back is exactly what the sources added.
    std::vector<float> mix(size_t n) {
        std::vector<float> block(n, 0.0f);
        mix_sources_into(*mixer, block);
        return block;
    }
    // The reserve a source keeps before the mixer gives out its frames: 25 ms at 48 kHz.
    static constexpr size_t kReserve = 1200;
    // Delivers `samples` and after them a reserve's worth of silent frames, so that the mixer gives
    // out the samples at once.
    static void deliver_with_reserve(FakeStreamControl& stream, std::vector<float> samples,
                                     uint16_t channels) {
        // The reserve is counted in frames, so it is multiplied by the channel count: 2400 samples
        // for stereo, 7200 for six channels.
        samples.resize(samples.size() + kReserve * channels, 0.0f);
        stream.deliver_f32(samples);
    }
    // Counts samples, so one stereo frame counts as two.
    static size_t queued(const MixerSource& s) { return s.buffer.readable().size; }
    static void drain(MixerSource& s) { s.buffer.consume(queued(s)); }
};

TEST_F(MixerFixture, AddFailuresAnswerTheirMessageAndAddNothing) {
    struct Case {
        const char* id;
        // Runs after SetUp and before the source is added, to break one thing for this case. With
        // nullptr the devices stay as they are and the ID alone causes the failure.
        std::function<void(MixerFixture&)> script;
        const char* message;
    } cases[] = {
        {"in::Mic", [](auto& f) { set_main_format(*f.mixer, 0, 0); },
         "Haupt-Capture läuft nicht — erst Audioquelle im Hauptfenster starten"},
        {"Mic", nullptr, "Ungültige Device-ID: Mic"},
        {"app::Mic", nullptr, "Unbekannter Device-Typ: app"},
        {"in::Mic", [](auto& f) { f.layer->input_enum_error = "down"; }, "input_devices: down"},
        {"out::Bus", [](auto& f) { f.layer->output_enum_error = "down"; }, "output_devices: down"},
        {"in::Nobody", nullptr, "Input-Device 'Nobody' nicht gefunden"},
        {"out::Nobody", nullptr, "Output-Device 'Nobody' nicht gefunden"},
        {"out::Bus",
         [](auto& f) {
             f.layer->outputs[0].config.reset();
             f.layer->outputs[0].config_error = "x";
         },
         "default_output_config: x"},
        {"out::CD", nullptr,
         "Sample-Rate-Mismatch: Device hat 44100Hz, Haupt-Capture läuft auf 48000Hz. Aktuell müssen alle "
         "Sources "
         "die gleiche Sample-Rate haben."},
        {"out::Bus", [](auto& f) { f.layer->outputs[0].config->format = SampleFormat::U8; },
         "Unsupported sample format: U8"},
        {"out::Bus", [](auto& f) { f.layer->build_error = "busy"; }, "build_input_stream: busy"},
        {"out::Bus", [](auto& f) { f.layer->start_error = "busy"; }, "stream.play: busy"},
    };
    for (auto& c : cases) {
        // A fresh layer and mixer for each case, since the scripts leave changed devices and set
        // errors behind.
        layer = std::make_shared<FakeDeviceLayer>();
        mixer = create_mixer_state(layer);
        SetUp();
        if (c.script) c.script(*this);
        auto r = add_device_source(*mixer, c.id);
        ASSERT_FALSE(r.ok()) << c.message;
        EXPECT_EQ(r.error(), c.message);
        EXPECT_TRUE(list_sources(*mixer).empty());
        // A stream can already exist when the add fails, as when only its start is refused. It
        // must be released then, not kept by a source that is not listed.
        for (auto& s : layer->streams) EXPECT_TRUE(s->released);
    }
}

TEST_F(MixerFixture, AddAnswersAFreshSnapshot) {
    SourceInfo info = add("out::Bus");
    // The ID is the device ID, "::" and a part that differs between sources, so only the prefix
    // and the presence of that last part are checked. The JSON comparison below starts at "name"
    // for the same reason.
    EXPECT_EQ(info.id.rfind("out::Bus::", 0), 0u);
    EXPECT_GT(info.id.size(), std::string("out::Bus::").size());
    auto json = write_compact(to_json(info));
    EXPECT_EQ(
        json.substr(json.find("\"name\"")),
        R"("name":"Bus","device_id":"out::Bus","kind":"loopback","sample_rate":48000,"channels":2,"gain":1.0,"muted":false,"solo":false,"peak_l":0.0,"peak_r":0.0})");
    EXPECT_EQ(add("in::Mic").kind, SourceKind::Input);
    EXPECT_EQ(list_sources(*mixer).size(), 2u);
}

TEST_F(MixerFixture, SourceLayoutFollowsTheMainChannelCount) {
    struct Case {
        const char* what;
        const char* device;
        uint16_t device_channels;
        uint16_t main_channels;
        std::vector<float> delivered;
        std::vector<float> mixed;
    } cases[] = {
        {"six channels into stereo: the first two",
         "out::Surround",
         6,
         2,
         {0.1f, 0.2f, 0.9f, 0.9f, 0.9f, 0.9f},
         {0.1f, 0.2f}},
        {"stereo into mono: the mean", "out::Bus", 2, 1, {0.2f, 0.4f, -0.2f, 0.0f}, {0.3f, -0.1f}},
        {"stereo into six channels: first two, silence beside",
         "out::Bus",
         2,
         6,
         {0.2f, 0.4f},
         {0.2f, 0.4f, 0, 0, 0, 0}},
    };
    for (auto& c : cases) {
        layer = std::make_shared<FakeDeviceLayer>();
        mixer = create_mixer_state(layer);
        SetUp();
        // Replaces the stereo format from SetUp before the source is added, so the source is set
        // up for this case's channel count.
        set_main_format(*mixer, 48000, c.main_channels);
        add(c.device);
        // The channel count here is the device's, since the samples are delivered in the device's
        // layout. The mixed block below is sized in the main capture's layout.
        deliver_with_reserve(*layer->streams.back(), c.delivered, c.device_channels);
        auto out = mix(c.mixed.size());
        for (size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.mixed[i]) << c.what << " @" << i;
    }
    // The mono input device (16-bit) into the stereo main: heard equally on both channels.
    layer = std::make_shared<FakeDeviceLayer>();
    mixer = create_mixer_state(layer);
    SetUp();
    add("in::Mic");
    // Full scale of 16 bits is 32768, so 16384 becomes 0.5 and -8192 becomes -0.25.
    std::vector<int16_t> mic{16384, -8192};
    // The device is mono, so two samples are two frames and the reserve needs no factor.
    mic.resize(2 + kReserve);
    layer->streams.back()->deliver(mic, SampleFormat::I16);
    EXPECT_EQ(mix(4), (std::vector<float>{0.5f, 0.5f, -0.25f, -0.25f}));
}

// The three sources carry 0.1, 0.2 and 0.3 on the left, so the sum tells which of them were heard.
// All play: 0.6. Gain 2 on b: 0.1 + 0.4 + 0.3 = 0.8. With c muted: 0.5. With a and c soloed and c
// still muted: 0.1. With the solos off and a near zero: only b's 0.4.
TEST_F(MixerFixture, GainMuteAndSoloDecideWhatIsHeard) {
    auto a = add("out::Bus");
    auto b = add("out::Bus");
    auto c = add("out::Bus");
    ASSERT_NE(a.id, b.id) << "the same device added twice within a millisecond";
    ASSERT_NE(b.id, c.id);
    auto feed = [&] {
        for (size_t i = 0; i < 3; ++i)
            deliver_with_reserve(*layer->streams[i], {0.1f * float(i + 1), 0.0f}, 2);
    };
    auto heard = [&] {
        feed();
        // Takes a single stereo frame and keeps its left sample. The reserve stays queued behind
        // it, and sources that were not heard keep everything, hence the drain.
        float v = mix(2)[0];
        // Drain what was not mixed so the next round starts empty.
        for (auto& s : mixer->sources) drain(*s);
        return v;
    };
    EXPECT_FLOAT_EQ(heard(), 0.6f);
    ASSERT_TRUE(set_source_gain(*mixer, b.id, 2.0f).ok());
    EXPECT_FLOAT_EQ(heard(), 0.8f);
    ASSERT_TRUE(set_source_muted(*mixer, c.id, true).ok());
    EXPECT_FLOAT_EQ(heard(), 0.5f);
    ASSERT_TRUE(set_source_solo(*mixer, a.id, true).ok());
    ASSERT_TRUE(set_source_solo(*mixer, c.id, true).ok());
    EXPECT_FLOAT_EQ(heard(), 0.1f) << "solo: only soloed sources, and a muted solo stays muted";
    ASSERT_TRUE(set_source_solo(*mixer, a.id, false).ok());
    ASSERT_TRUE(set_source_solo(*mixer, c.id, false).ok());
    ASSERT_TRUE(set_source_gain(*mixer, a.id, 0.00001f).ok());
    EXPECT_FLOAT_EQ(heard(), 0.4f);

    // A source at (near) zero gain is not drained by the mixer.
    layer->streams[0]->deliver_f32({0.5f, 0.5f});
    // The last round left the queue empty, so the two samples still there afterwards are the ones
    // just delivered.
    mix(2);
    EXPECT_EQ(queued(*mixer->sources[0]), 2u);

    // Gain is limited to the range 0 to 4, and a value outside it is accepted and clamped rather
    // than refused.
    ASSERT_TRUE(set_source_gain(*mixer, a.id, 7.5f).ok());
    EXPECT_EQ(list_sources(*mixer)[0].gain, 4.0f);
    ASSERT_TRUE(set_source_gain(*mixer, a.id, -1.0f).ok());
    EXPECT_EQ(list_sources(*mixer)[0].gain, 0.0f);
    for (auto status : {set_source_gain(*mixer, "x", 1), set_source_solo(*mixer, "x", true),
                        set_source_muted(*mixer, "x", true), remove_source(*mixer, "x")})
        EXPECT_EQ(status.error(), "Source-ID 'x' nicht gefunden");
}

// Frames numbered 1, 2, 3, ... (left and right alike) in blocks of 10 ms.
struct NumberedFeed {
    FakeStreamControl& stream;
    // Starts at 1 so that 0 can only mean silence. A float holds whole numbers exactly up to 2^24,
    // far above the numbers reached in these tests.
    float next = 1;
    void deliver(size_t frames) {
        std::vector<float> b(frames * 2);
        for (size_t f = 0; f < frames; ++f) b[2 * f] = b[2 * f + 1] = next++;
        stream.deliver_f32(b);
    }
};

TEST_F(MixerFixture, SourceIsHeldBackUntilItsReserveIsQueued) {
    add("out::Bus");
    NumberedFeed feed{*layer->streams.back()};
    // 480 frames are fewer than the 1200 of the reserve. The 0.25 already in the block shows that
    // a source held back leaves the main capture's samples as they were.
    feed.deliver(480);
    std::vector<float> block(960, 0.25f);
    mix_sources_into(*mixer, block);
    EXPECT_EQ(block, std::vector<float>(960, 0.25f)) << "a lone block is not mixed yet";
    EXPECT_EQ(queued(*mixer->sources[0]), 960u) << "and not thrown away";
    // Three more blocks bring the queue to 1920 frames, enough for a block of 480 with the reserve
    // of 1200 behind it. Each round then takes 480 and brings 480, so the level holds.
    feed.deliver(480);
    feed.deliver(480);
    feed.deliver(480);
    // From now on one block in, one block out: every frame once, in order, the reserve in between.
    float expected = 1;
    for (int i = 0; i < 50; ++i) {
        auto out = mix(960);
        for (size_t f = 0; f < 480; ++f) {
            ASSERT_EQ(out[2 * f], expected) << "block " << i << " frame " << f;
            ASSERT_EQ(out[2 * f + 1], expected);
            ++expected;
        }
        feed.deliver(480);
    }
    EXPECT_EQ(mixer->sources[0]->pacer.underruns(), 0u);
}

// The main capture's path: a source whose capture thread comes late holds the main blocks back, in
// order, instead of leaving a hole; its next delivery releases them. Blocks wait a quarter second at
// most, then go on with the hole.
TEST_F(MixerFixture, MainBlocksWaitForALateSource) {
    add("out::Bus");
    NumberedFeed feed{*layer->streams.back()};
    std::vector<std::vector<float>> passed;
    // Each main block has one constant value, to which the mixer adds the source's frame numbers.
    // A passed sample therefore shows both which main block it came from and which source frame
    // was mixed into it.
    auto main_block = [&](float value) {
        mix_and_pass_on(*mixer, std::vector<float>(960, value),
                        [&](std::vector<float>&& b) { passed.push_back(std::move(b)); });
    };
    // Block 0 takes frames 1 to 480 and leaves exactly the reserve of 1200.
    feed.deliver(480 + kReserve);
    main_block(0);
    ASSERT_EQ(passed.size(), 1u);
    EXPECT_EQ(passed[0][0], 1.0f) << "in step: mixed and passed on at once";

    // The source came late: its reserve covers two blocks, the next two wait.
    for (int i = 1; i <= 4; ++i) main_block(float(i) * 1000);
    ASSERT_EQ(passed.size(), 3u);
    feed.deliver(480);
    EXPECT_EQ(passed.size(), 3u) << "the blocks wait until the source has its reserve again";
    // The queue grows from 720 to 2880 frames. Blocks 3, 4 and 5 take 1440 of them, and more than
    // the reserve stays behind.
    feed.deliver(2 * 480 + kReserve);
    main_block(5000);
    ASSERT_EQ(passed.size(), 6u) << "the late source's frames release all waiting blocks at once";
    float frame = 1;
    for (size_t b = 0; b < passed.size(); ++b)
        for (size_t f = 0; f < 480; ++f) {
            // `frame` runs on across the blocks, so a lost, repeated or reordered source frame
            // fails here, as does a main block out of its turn.
            ASSERT_EQ(passed[b][2 * f], float(b) * 1000 + frame) << "block " << b << " frame " << f;
            ++frame;
        }
    EXPECT_EQ(mixer->sources[0]->pacer.underruns(), 0u);

    // A source that stays away: after a quarter second the blocks go on without it.
    passed.clear();
    drain(*mixer->sources[0]);
    int given = 0;
    // The limit of 100 ends the loop if the blocks are never let go.
    while (passed.empty() && given < 100) {
        main_block(0.5f);
        ++given;
    }
    EXPECT_EQ(given, 26) << "25 blocks of 10 ms wait, the next one lets them go";
    EXPECT_EQ(passed.size(), 26u) << "all of them, in one go: the source is no longer waited for";
    // The whole absence counts as one underrun, not one for each block that went on without the
    // source.
    EXPECT_EQ(mixer->sources[0]->pacer.underruns(), 1u);
    main_block(0.5f);
    EXPECT_EQ(passed.size(), 27u);
    for (auto& b : passed) EXPECT_EQ(b, std::vector<float>(960, 0.5f));
}

// Muted or silenced sources are not waited for, and blocks of an earlier capture do not reach the
// next one.
TEST_F(MixerFixture, OnlyAudibleSourcesAreWaitedFor) {
    auto info = add("out::Bus");
    NumberedFeed feed{*layer->streams.back()};
    size_t passed = 0;
    auto main_block = [&] {
        mix_and_pass_on(*mixer, std::vector<float>(960, 0.0f), [&](std::vector<float>&&) { ++passed; });
    };
    // 1680 frames serve three blocks of 480. With 240 left, the fourth block has to wait.
    feed.deliver(480 + kReserve);
    main_block();
    main_block();
    main_block();
    main_block();
    EXPECT_EQ(passed, 3u);
    ASSERT_TRUE(set_source_muted(*mixer, info.id, true).ok());
    main_block();
    EXPECT_EQ(passed, 5u) << "muting the late source releases the waiting block";
    ASSERT_TRUE(set_source_muted(*mixer, info.id, false).ok());
    // Audible again and still short of frames, the source holds this block back.
    main_block();
    EXPECT_EQ(passed, 5u);
    // Setting the main format discards the block still waiting. Were it kept, the next call would
    // pass on two blocks and the count would be 7.
    set_main_format(*mixer, 48000, 2);  // a new main capture starts
    ASSERT_TRUE(set_source_gain(*mixer, info.id, 0.0f).ok());
    main_block();
    EXPECT_EQ(passed, 6u) << "only the new capture's block, the old one was let go";
}

TEST_F(MixerFixture, QueuesStayBounded) {
    add("out::Bus");
    auto& source = *mixer->sources[0];
    NumberedFeed feed{*layer->streams.back()};
    // 96000 stereo frames are 192000 samples, one frame more than the queue takes. Frame 95999 is
    // the last one kept.
    feed.deliver(96000);  // two seconds while nothing is mixed (the main capture stopped)
    EXPECT_EQ(queued(source), 191998u) << "fewer than 192000 samples, whole frames";
    feed.deliver(480);
    EXPECT_EQ(queued(source), 191998u) << "a full queue drops what comes";
    // The mixer cuts the backlog once to its reserve and goes on with the newest frames in order.
    auto out = mix(960);
    EXPECT_EQ(queued(source), kReserve * 2);
    const float first = out[0];
    // The reserve holds the newest 1200 frames, 94800 to 95999. The block given out is the 480
    // before them, 94320 to 94799.
    EXPECT_EQ(first, 95999.0f - kReserve - 479);
    for (size_t f = 0; f < 480; ++f) EXPECT_EQ(out[2 * f], first + float(f));
}

// The source's capture thread writes while the main capture's thread mixes: every frame arrives
// whole (left and right of the same frame) and the order holds.
TEST_F(MixerFixture, WriterAndReaderRunSideBySide) {
    add("out::Bus");
    FakeStreamControl& stream = *layer->streams.back();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        NumberedFeed feed{stream};
        while (feed.next < 400000) {
            feed.deliver(480);
            // Each delivery is 10 ms of sound, but the pause is only microseconds, so the two
            // threads meet on the queue far more often than in real time.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        done = true;
    });
    float last = 0;
    size_t frames = 0;
    while (!done) {
        auto out = mix(960);
        for (size_t f = 0; f < 480; ++f) {
            // Zero is silence from a moment when the source gave nothing, as the numbering starts
            // at 1.
            if (out[2 * f] == 0) continue;
            ASSERT_EQ(out[2 * f], out[2 * f + 1]) << "torn frame";
            // Numbers may skip ahead, because a full queue drops frames and the mixer cuts a
            // backlog, but they must not go back.
            ASSERT_GE(out[2 * f], last) << "order lost";
            last = out[2 * f];
            ++frames;
        }
    }
    writer.join();
    // Without this the test would also pass if the mixer had given out nothing but silence.
    EXPECT_GT(frames, 0u);
}

TEST_F(MixerFixture, PeaksFollowGainAndDecayWhileMuted) {
    auto info = add("out::Bus");
    ASSERT_TRUE(set_source_gain(*mixer, info.id, 0.5f).ok());
    // Delivery alone updates the peaks, with no mixing needed. They are magnitudes after gain: 0.8
    // * 0.5 = 0.4 on the left, and 0.4 * 0.5 = 0.2 on the right although the sample is negative.
    layer->streams.back()->deliver_f32({0.8f, -0.4f});
    auto s = list_sources(*mixer)[0];
    EXPECT_FLOAT_EQ(s.peak_l, 0.4f);
    EXPECT_FLOAT_EQ(s.peak_r, 0.2f);
    ASSERT_TRUE(set_source_muted(*mixer, info.id, true).ok());
    layer->streams.back()->deliver_f32({0.8f, -0.4f});
    layer->streams.back()->deliver_f32({0.8f, -0.4f});
    s = list_sources(*mixer)[0];
    // While muted, each delivery multiplies the peak by 0.94 whatever it contains, so two of them
    // take 0.4 to about 0.353.
    EXPECT_FLOAT_EQ(s.peak_l, 0.4f * 0.94f * 0.94f);
    EXPECT_FLOAT_EQ(s.peak_r, 0.2f * 0.94f * 0.94f);
}

TEST_F(MixerFixture, RemoveReleasesTheStreamOutsideTheListLock) {
    auto a = add("out::Bus");
    auto b = add("in::Mic");
    auto c = add("out::Surround");
    // Stays false if the release callback never runs, so a stream that is not released fails the
    // test as well.
    bool list_free_while_releasing = false;
    layer->streams[1]->on_release = [&] {
        // Trying the lock shows whether the list is free at the moment of release without blocking
        // there if it is not.
        std::unique_lock lock(mixer->sources_mutex, std::try_to_lock);
        list_free_while_releasing = lock.owns_lock();
    };
    ASSERT_TRUE(remove_source(*mixer, b.id).ok());
    EXPECT_TRUE(layer->streams[1]->released);
    EXPECT_EQ(layer->streams[1]->pauses, 1);
    EXPECT_TRUE(list_free_while_releasing);
    auto left = list_sources(*mixer);
    // The removed source was the middle one, so this also shows that the others keep their order.
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].id, a.id);
    EXPECT_EQ(left[1].id, c.id);
}

}  // namespace
