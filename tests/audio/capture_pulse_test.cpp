// The main capture on a private PulseAudio server: real devices, real tones, real failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "audio/audio_device.h"
#include "audio/audio_state.h"
#include "audio/mixer.h"
#include "audio_test_support.h"
#include "capture_to_chain.h"
#include "common/log.h"
#include "tone_process.h"
#include "wait_for.h"

using namespace velmora;
using namespace std::chrono_literals;
using velmora::testing::ToneProcess;
using velmora::testing::wait_for;

namespace {

struct PulseCapture : velmora::testing::CaptureToChain {
    // The meters hold the last block's peaks. Read them the way the page does, every 50 ms, and keep
    // the largest: a tone player that runs dry for a moment on a busy machine leaves a quiet block.
    std::pair<float, float> metered_peaks() {
        float l = 0, r = 0;
        for (int i = 0; i < 10; ++i) {
            l = std::max(l, state->peak_l->load());
            r = std::max(r, state->peak_r->load());
            std::this_thread::sleep_for(50ms);
        }
        return {l, r};
    }

    // Blocks received over about `span` from the first one on, or the first `enough` of them, oldest
    // first. A null sink may take up to two seconds to deliver its first block, longer on a busy machine.
    std::vector<AudioBlock> collect(std::chrono::milliseconds span, size_t enough = SIZE_MAX) {
        std::vector<AudioBlock> out;
        AudioBlock first;
        if (chain.recv_timeout(first, 10s) != RecvStatus::Ok) return out;
        out.push_back(std::move(first));
        auto end = std::chrono::steady_clock::now() + span;
        while (out.size() < enough && std::chrono::steady_clock::now() < end) {
            AudioBlock b;
            if (chain.recv_timeout(b, 50ms) == RecvStatus::Ok) out.push_back(std::move(b));
        }
        return out;
    }
};

TEST_F(PulseCapture, DeviceListShowsOutputsAsLoopbackAndThePipeAsInput) {
    std::string ids, defaults;
    for (auto& d : list_audio_devices(*audio_dev::default_device_layer())) {
        ids += d.id + "|" + d.name + "|" + d.kind + "\n";
        if (d.is_default) defaults += d.id + ";";
    }
    EXPECT_EQ(ids,
              "out::Velmora F32|Velmora F32 [Loopback]|output\n"
              "out::Velmora S16|Velmora S16 [Loopback]|output\n"
              "out::Velmora 6ch|Velmora 6ch [Loopback]|output\n"
              "out::Studio::Bus|Studio::Bus [Loopback]|output\n"
              "in::Velmora Pipe|Velmora Pipe|input\n");
    EXPECT_EQ(defaults, "out::Velmora F32;in::Velmora Pipe;");
}

TEST_F(PulseCapture, LevelsOfAPlayingToneInBlocksOfAtMostFortyMilliseconds) {
    ToneProcess tone(VELMORA_TONE_TOOL,
                     {"--sink", "velmora_f32", "--amp", "0.5", "--freq", "440", "--buffer-ms", "250"}, 300ms);
    auto dev = start_main_capture(*state, "out::Velmora F32");
    ASSERT_TRUE(dev.ok()) << dev.error();
    EXPECT_EQ(dev->channels, 2);
    EXPECT_EQ(dev->sample_rate, 48000u);
    // A second of 40 ms blocks is 25 of them (more when the server splits them); a busy machine may
    // hand them on late, so they are awaited for up to ten seconds. The server's own blocks of up to
    // two seconds would give five or six in that time, too few for the median below.
    auto blocks = collect(10s, 25);
    ASSERT_GE(blocks.size(), 12u);
    std::vector<size_t> frames;
    for (auto& b : blocks) {
        EXPECT_EQ(b.channels, 2);
        frames.push_back(b.frames());
    }
    std::sort(frames.begin(), frames.end());
    // 40 ms are asked for; the server may hand them on in smaller pieces (on a busy machine often
    // does), but never in the blocks of up to two seconds it would choose itself.
    const size_t median = frames[frames.size() / 2];
    EXPECT_GE(median, 240u);
    EXPECT_LE(median, 2400u) << "at most about 40 ms at 48 kHz";
    auto [l, r] = metered_peaks();
    EXPECT_NEAR(l, 0.5f, 0.01f);
    EXPECT_NEAR(r, 0.5f, 0.01f);
    EXPECT_TRUE(is_capture_running(*state));
}

TEST_F(PulseCapture, SixteenBitSinkRunsAt44100) {
    ToneProcess tone(VELMORA_TONE_TOOL,
                     {"--sink", "velmora_s16", "--amp", "0.5", "--rate", "44100", "--buffer-ms", "250"},
                     300ms);
    auto dev = start_main_capture(*state, "out::Velmora S16");
    ASSERT_TRUE(dev.ok()) << dev.error();
    EXPECT_EQ(dev->sample_rate, 44100u);
    EXPECT_EQ(state->sample_rate.load(), 44100u);
    EXPECT_EQ(mixer->main_sample_rate.load(), 44100u);
    collect(800ms);
    EXPECT_NEAR(metered_peaks().first, 0.5f, 0.01f);
}

TEST_F(PulseCapture, NameWithDoubleColonIsFoundWhole) {
    auto dev = start_main_capture(*state, "out::Studio::Bus");
    ASSERT_TRUE(dev.ok()) << dev.error();
    EXPECT_EQ(dev->name, "Studio::Bus");
    EXPECT_EQ(dev->kind, "out");
}

TEST_F(PulseCapture, PipeSourceDeliversTheWrittenSamplesUnchanged) {
    ASSERT_TRUE(start_main_capture(*state, "in::Velmora Pipe").ok());
    std::vector<float> written(2400 * 2);
    for (size_t i = 0; i < written.size(); ++i) written[i] = float(int(i % 511) - 255) / 256.0f;
    int fd = ::open(std::getenv("VELMORA_PIPE_SOURCE"), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, written.data(), written.size() * 4), ssize_t(written.size() * 4));
    // PipeWire reads a pipe a whole processing quantum at a time: silence behind pushes the rest out.
    const std::vector<float> tail(4096 * 2, 0.0f);
    ASSERT_EQ(::write(fd, tail.data(), tail.size() * 4), ssize_t(tail.size() * 4));
    ::close(fd);
    std::vector<float> got;
    const auto arrived = [&] {
        for (auto& b : collect(100ms)) got.insert(got.end(), b.samples.begin(), b.samples.end());
        return std::search(got.begin(), got.end(), written.begin(), written.end()) != got.end();
    };
    EXPECT_TRUE(wait_for(arrived, 10s)) << "the written samples never came through whole";
}

TEST_F(PulseCapture, VanishedDeviceIsLoggedAndTheCaptureStaysRegistered) {
    FILE* f = popen(
        "pactl load-module module-null-sink sink_name=velmora_unplug "
        "sink_properties=device.description=Unplugged",
        "r");
    char module[32] = {0};
    ASSERT_TRUE(fgets(module, sizeof module, f));
    pclose(f);
    ASSERT_TRUE(start_main_capture(*state, "out::Unplugged").ok());
    collect(200ms);

    {
        test::LogCapture logged;
        ASSERT_EQ(std::system((std::string("pactl unload-module ") + module).c_str()), 0);
        EXPECT_TRUE(wait_for([&] { return logged.text().find("Stream-Fehler: ") != std::string::npos; }, 10s))
            << logged.text();
        EXPECT_NE(logged.text().find("velmora_studio_lib::audio"), std::string::npos) << logged.text();
    }
    EXPECT_TRUE(is_capture_running(*state));

    // The program goes on: another capture starts as usual.
    ASSERT_TRUE(start_main_capture(*state, "out::Velmora F32").ok());
    EXPECT_FALSE(collect(300ms).empty());
}

}  // namespace
