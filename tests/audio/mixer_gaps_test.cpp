// The mixed sources stay whole: a main capture with additional sources, each a tone of its own,
// recorded for half a minute (VELMORA_GAP_SECONDS) on a real sound server (with-pulse.sh or
// with-pipewire.sh) and examined for holes and jumps in windows of 20 ms every millisecond. Each case
// runs as a ctest entry of its own, beside the other tests, so the machine is busy meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "audio/app_source.h"
#include "audio/audio_state.h"
#include "audio/mixer.h"
#include "capture_to_chain.h"
#include "gap_detector.h"
#include "tone_process.h"

using namespace velmora;
using namespace std::chrono_literals;
using velmora::testing::GapDetector;
using velmora::testing::ToneProcess;

namespace {

// A quarter second of playback buffer keeps a player from running dry on a busy machine (which would
// be a hole of the player's, not of the mixer's).
std::vector<std::string> tone_args(const char* sink, int freq, const char* amp = "0.2") {
    return {"--sink", sink, "--freq", std::to_string(freq), "--amp", amp, "--buffer-ms", "250"};
}

double recording_seconds() {
    const char* s = std::getenv("VELMORA_GAP_SECONDS");
    return s ? std::atof(s) : 30.0;
}

// A null sink of the test's own, unloaded at the end.
class ExtraSink {
  public:
    ExtraSink(const std::string& name, const std::string& description) {
        const std::string cmd =
            "pactl load-module module-null-sink sink_name=" + name +
            " format=float32le rate=48000 channels=2 \"sink_properties='device.description=\\\"" +
            description + "\\\"'\"";
        FILE* f = popen(cmd.c_str(), "r");
        char line[64] = {0};
        if (f && fgets(line, sizeof line, f)) module_ = std::string(line, strcspn(line, "\n"));
        if (f) pclose(f);
        EXPECT_FALSE(module_.empty()) << cmd;
    }
    ~ExtraSink() {
        if (!module_.empty()) std::system(("pactl unload-module " + module_).c_str());
    }

  private:
    std::string module_;
};

// The left channel of an output device's loopback, recorded straight through the device layer: what
// the player itself delivered, holes of its own included (a player held back too long on a busy
// machine), for the failure message.
class SinkRecording {
  public:
    explicit SinkRecording(const std::string& device) {
        auto layer = audio_dev::default_device_layer();
        auto outputs = layer->devices(audio_dev::Direction::Output);
        if (!outputs) return;
        for (auto& d : *outputs) {
            if (d.name != device || !d.config || d.config->format != audio_dev::SampleFormat::F32 ||
                d.config->sample_rate != 48000)
                continue;
            const uint16_t channels = d.config->channels;
            auto built = layer->build_capture_stream(
                d, *d.config, std::chrono::milliseconds(10),
                [this, channels](const audio_dev::SampleView& v) {
                    std::lock_guard lock(mutex_);
                    const float* f = v.as<float>();
                    for (size_t i = 0; i + channels <= v.samples; i += channels) left_.push_back(f[i]);
                },
                [](const std::string&) {});
            if (built && (*built)->play()) stream_ = std::move(*built);
            break;
        }
    }
    std::string faults(const std::vector<double>& freqs) {
        stream_.reset();
        std::lock_guard lock(mutex_);
        if (left_.empty()) return "the player's sink was not recorded";
        auto report = GapDetector(freqs, 48000).examine(left_, 48000);
        std::string first;
        for (size_t i = 0; i < report.faults.size() && i < 6; ++i) first += "; " + report.faults[i];
        return "the player's sink, recorded directly: " + std::to_string(report.faults.size()) + " faults" +
               first;
    }

  private:
    std::mutex mutex_;
    std::vector<float> left_;
    std::unique_ptr<audio_dev::CaptureStream> stream_;
};

struct MixerGaps : velmora::testing::CaptureToChain {
    void start_main(const char* id) {
        auto dev = start_main_capture(*state, id);
        ASSERT_TRUE(dev.ok()) << dev.error();
        ASSERT_EQ(dev->sample_rate, 48000u);
        ASSERT_EQ(dev->channels, 2);
    }
    void add_device(const char* id) {
        auto r = add_device_source(*mixer, id);
        ASSERT_TRUE(r.ok()) << r.error();
    }
    void add_app(uint32_t pid) {
        auto r = add_app_source(*mixer, pid, "tone");
        ASSERT_TRUE(r.ok()) << r.error();
    }
    // Two players on the main sink: exclude mode leaves one out of the main capture, and it comes back
    // as an application source; the main capture carries the other (its own tone).
    void expect_exclude_mode_with_the_excluded_mixed_back() {
        ToneProcess excluded(VELMORA_TONE_TOOL, tone_args("velmora_f32", 450));
        ToneProcess other(VELMORA_TONE_TOOL, tone_args("velmora_f32", 1050));
        {
            std::lock_guard lock(state->exclude_pid_mutex);
            state->exclude_pid = excluded.pid();
        }
        start_main("out::Velmora F32");
        add_app(excluded.pid());
        expect_whole({1050, 450}, "Velmora F32");
    }

    // Records the left channel of what goes to the chain: a settling second, then the recording.
    std::vector<float> record(double seconds) {
        std::vector<float> left;
        const size_t wanted = size_t((seconds + 1.0) * 48000);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * 3 + 30);
        while (left.size() < wanted && std::chrono::steady_clock::now() < deadline) {
            AudioBlock b;
            if (chain.recv_timeout(b, 100ms) != RecvStatus::Ok) continue;
            for (size_t i = 0; i + 1 < b.samples.size(); i += b.channels) left.push_back(b.samples[i]);
        }
        EXPECT_GE(left.size(), wanted) << "the capture delivered too little";
        return left;
    }

    // `freqs`: the tones in the mix, the main capture's own first (played into the main sink, so that
    // the capture itself is examined too). `player_sink`: the 48 kHz output device the first source
    // tone plays to, recorded beside for the failure message.
    void expect_whole(std::vector<double> freqs, const std::string& player_sink) {
        const double seconds = recording_seconds();
        SinkRecording reference(player_sink);
        std::vector<float> left = record(seconds);
        const std::string player = reference.faults({freqs.at(1)});
        stop_main_capture(*state);  // the mixer's counters hold still from here on
        std::string pacing;
        for (auto& s : mixer->sources)
            pacing += s->name + ": underruns " + std::to_string(s->pacer.underruns()) + ", cut " +
                      std::to_string(s->pacer.cut()) + ", dropped " + std::to_string(s->pacer.dropped()) +
                      ", repeated " + std::to_string(s->pacer.repeated()) + ", reserve " +
                      std::to_string(s->pacer.reserve()) + ", queued at the end " +
                      std::to_string(s->buffer.readable().size / s->layout) + " frames\n";
        GapDetector detector(freqs, 48000);
        auto report = detector.examine(left, 48000);
        EXPECT_GT(report.windows, size_t(seconds * 900));
        std::string faults;
        for (size_t i = 0; i < report.faults.size() && i < 20; ++i) faults += report.faults[i] + "\n";
        // The pacing figures also when the mix is whole: how much correcting it took is worth knowing.
        std::printf("%zu faults in %g s\n%s", report.faults.size(), seconds, pacing.c_str());
        EXPECT_TRUE(report.faults.empty()) << report.faults.size() << " faults in " << seconds << " s:\n"
                                           << faults << pacing << player;
        for (size_t t = 0; t < freqs.size(); ++t) {
            auto level = std::abs(detector.measure(left, left.size() / 2)[t]);
            EXPECT_NEAR(level, 0.2, 0.03) << freqs[t] << " Hz is not in the mix at its level";
        }
    }
};

// The main capture's own tone, played into the main sink.
constexpr int kMainTone = 250;

TEST_F(MixerGaps, DeviceSourceOnAnotherSink) {
    ToneProcess main_tone(VELMORA_TONE_TOOL, tone_args("velmora_f32", kMainTone));
    ToneProcess tone(VELMORA_TONE_TOOL, tone_args("velmora_colon", 450));
    start_main("out::Velmora F32");
    add_device("out::Studio::Bus");
    expect_whole({kMainTone, 450}, "Studio::Bus");
}

TEST_F(MixerGaps, ApplicationSource) {
    ToneProcess main_tone(VELMORA_TONE_TOOL, tone_args("velmora_f32", kMainTone));
    ToneProcess tone(VELMORA_TONE_TOOL, tone_args("velmora_colon", 450));
    start_main("out::Velmora F32");
    add_app(tone.pid());
    expect_whole({kMainTone, 450}, "Studio::Bus");
}

TEST_F(MixerGaps, ExcludeModeWithAnApplicationSource) { expect_exclude_mode_with_the_excluded_mixed_back(); }

// PipeWire only: the graph forced to run quanta of 1024 frames, longer than the capture's 10 ms
// fragments (a setting some users make for lower load). The clock of the application capture then
// must not hold back the streams it paces.
class ForcedQuantum {
  public:
    ForcedQuantum() {
        EXPECT_EQ(std::system("pw-metadata -n settings 0 clock.force-quantum 1024 >/dev/null"), 0);
    }
    ~ForcedQuantum() { std::system("pw-metadata -n settings 0 clock.force-quantum 0 >/dev/null"); }
};

TEST_F(MixerGaps, ExcludeModeUnderAForcedQuantum) {
    ASSERT_STREQ(std::getenv("VELMORA_SOUND_SERVER"), "pipewire") << "runs beside PipeWire only";
    ForcedQuantum quantum;
    expect_exclude_mode_with_the_excluded_mixed_back();
}

TEST_F(MixerGaps, FourSourcesAtOnce) {
    ExtraSink third("velmora_third", "Velmora Third"), fourth("velmora_fourth", "Velmora Fourth");
    ToneProcess main_tone(VELMORA_TONE_TOOL, tone_args("velmora_f32", kMainTone));
    ToneProcess a(VELMORA_TONE_TOOL, tone_args("velmora_colon", 450));
    ToneProcess b(VELMORA_TONE_TOOL, tone_args("velmora_third", 650));
    ToneProcess c(VELMORA_TONE_TOOL, tone_args("velmora_fourth", 850));
    ToneProcess d(VELMORA_TONE_TOOL, tone_args("velmora_6ch", 1050));
    start_main("out::Velmora F32");
    add_device("out::Studio::Bus");
    add_device("out::Velmora Third");
    add_app(c.pid());
    add_device("out::Velmora 6ch");
    expect_whole({kMainTone, 450, 650, 850, 1050}, "Studio::Bus");
}

// The player's sink runs at 44.1 kHz: the server resamples what the application source receives.
TEST_F(MixerGaps, SourceOnA44kSinkResampledByTheServer) {
    auto args = tone_args("velmora_s16", 450);
    args.insert(args.end(), {"--rate", "44100"});
    ToneProcess main_tone(VELMORA_TONE_TOOL, tone_args("velmora_f32", kMainTone));
    ToneProcess tone(VELMORA_TONE_TOOL, args);
    start_main("out::Velmora F32");
    add_app(tone.pid());
    expect_whole({kMainTone, 450}, "");  // (the 44.1 kHz sink itself is not examined)
}

}  // namespace
