// The PulseAudio device layer against a private server with null sinks and a pipe source.
#include "platform/pulse/pulse_device_layer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "sound_server.h"
#include "tone_process.h"

using namespace velmora;
using namespace velmora::audio_dev;
using namespace std::chrono_literals;
using velmora::testing::on_pipewire;
using velmora::testing::ToneProcess;

namespace {

constexpr std::chrono::milliseconds kBlock{10};

// Returns a copy, so the result stays valid after the list is gone; with equal names the first one
// wins.
std::optional<DeviceInfo> find(const std::vector<DeviceInfo>& list, const std::string& name) {
    for (auto& d : list)
        if (d.name == name) return d;
    return std::nullopt;
}

// Collects what a stream delivers.
struct Capture {
    // Guards all the vectors below, since the callbacks can add to them while the test thread
    // reads.
    std::mutex mutex;
    std::vector<size_t> block_samples;
    std::vector<float> f32;
    std::vector<int16_t> i16;
    std::vector<std::string> errors;

    // Both callbacks hold a pointer to this object, so it must outlive the stream. The tests
    // declare it before the stream, which is therefore destroyed first.
    DataCallback data() {
        return [this](const SampleView& v) {
            std::lock_guard lock(mutex);
            // Counts samples over all channels, not frames: a 10 ms stereo block at 48 kHz counts
            // 960.
            block_samples.push_back(v.samples);
            // Anything that is not F32 is read as signed 16-bit, so a stream in a third format
            // must not be attached here.
            if (v.format == SampleFormat::F32)
                f32.insert(f32.end(), v.as<float>(), v.as<float>() + v.samples);
            else
                i16.insert(i16.end(), v.as<int16_t>(), v.as<int16_t>() + v.samples);
        };
    }
    ErrorCallback error() {
        return [this](const std::string& e) {
            std::lock_guard lock(mutex);
            errors.push_back(e);
        };
    }
    // Takes the lock itself and the mutex is not recursive, so calling this while holding it would
    // hang the test.
    size_t samples() {
        std::lock_guard lock(mutex);
        return f32.size() + i16.size();
    }
};

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it runs at least once. It runs on the calling
    // thread and has to take any lock it needs by itself.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class PulseLayer : public ::testing::Test {
  protected:
    // Each test gets a fixture of its own and with it a fresh layer, so no state of the layer
    // passes from one test to the next.
    pulse::PulseDeviceLayer layer;

    DeviceInfo output(const std::string& name) {
        auto list = layer.devices(Direction::Output);
        EXPECT_TRUE(list.ok());
        auto d = find(*list, name);
        EXPECT_TRUE(d) << name;
        return *d;
    }
    std::unique_ptr<CaptureStream> open(const DeviceInfo& d, Capture& cap) {
        // Opens the device with the very format it reported, so samples arrive in the sink's own
        // format. The stream is handed back already playing.
        auto s = layer.build_capture_stream(d, *d.config, kBlock, cap.data(), cap.error());
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error());
        EXPECT_TRUE((*s)->play().ok());
        return std::move(*s);
    }
};

TEST_F(PulseLayer, ListsSinksAsOutputsAndSourcesWithoutMonitorsAsInputs) {
    auto outputs = layer.devices(Direction::Output);
    ASSERT_TRUE(outputs.ok()) << outputs.error();
    struct Expect {
        const char* name;
        uint16_t channels;
        uint32_t rate;
        SampleFormat format;
    } expected[] = {{"Velmora F32", 2, 48000, SampleFormat::F32},
                    // PipeWire's PulseAudio server offers every null sink as float.
                    {"Velmora S16", 2, 44100, on_pipewire() ? SampleFormat::F32 : SampleFormat::I16},
                    {"Velmora 6ch", 6, 48000, SampleFormat::F32},
                    {"Studio::Bus", 2, 48000, SampleFormat::F32}};
    // Looked up by name, so neither the order of the outputs nor further sinks matter. The inputs
    // below are counted exactly, because a listed monitor would be the fault to find.
    for (auto& e : expected) {
        auto d = find(*outputs, e.name);
        ASSERT_TRUE(d) << e.name;
        ASSERT_TRUE(d->config);
        EXPECT_EQ(d->config->channels, e.channels) << e.name;
        EXPECT_EQ(d->config->sample_rate, e.rate) << e.name;
        EXPECT_EQ(d->config->format, e.format) << e.name;
    }

    auto inputs = layer.devices(Direction::Input);
    ASSERT_TRUE(inputs.ok()) << inputs.error();
    ASSERT_EQ(inputs->size(), 1u) << "only the pipe source; the monitors belong to the outputs";
    EXPECT_EQ(inputs->front().name, "Velmora Pipe");

    auto def_out = layer.default_device(Direction::Output);
    auto def_in = layer.default_device(Direction::Input);
    ASSERT_TRUE(def_out && def_in);
    EXPECT_EQ(def_out->name, "Velmora F32");
    EXPECT_EQ(def_in->name, "Velmora Pipe");
}

TEST_F(PulseLayer, LoopbackOfAFloatSinkDeliversTheToneInTenMillisecondBlocks) {
    ToneProcess tone(VELMORA_TONE_TOOL,
                     {"--sink", "velmora_f32", "--amp", "0.5", "--freq", "1000", "--buffer-ms", "250"},
                     300ms);
    Capture cap;
    auto stream = open(output("Velmora F32"), cap);
    // 48000 * 2 samples are one second of stereo, enough for a steady median and peak.
    ASSERT_TRUE(wait_for([&] { return cap.samples() > 48000 * 2; }));
    // Ending the stream first means that nothing is added while the results are evaluated.
    stream.reset();

    std::lock_guard lock(cap.mutex);
    EXPECT_TRUE(cap.errors.empty());
    std::vector<size_t> sizes = cap.block_samples;
    std::sort(sizes.begin(), sizes.end());
    // The median ignores a few odd blocks at the start or under load. Halving turns stereo samples
    // into frames; 480 would be exactly 10 ms, and the bounds allow 5 to 20 ms.
    size_t median_frames = sizes[sizes.size() / 2] / 2;
    EXPECT_GE(median_frames, 240u);
    EXPECT_LE(median_frames, 960u) << "blocks of about 10 ms at 48 kHz";
    float peak = 0;
    // Only the second half is searched, so a disturbance at the start of the recording does not
    // count.
    for (size_t i = cap.f32.size() / 2; i < cap.f32.size(); ++i) peak = std::max(peak, std::fabs(cap.f32[i]));
    // At 1000 Hz a period has 48 samples, so one lies at most half a sample from the crest: at
    // least 0.5 * cos(pi / 48), about 0.499, well within the tolerance.
    EXPECT_NEAR(peak, 0.5f, 0.01f);
}

TEST_F(PulseLayer, SixteenBitSinkDeliversSixteenBitSamples) {
    ToneProcess tone(VELMORA_TONE_TOOL,
                     {"--sink", "velmora_s16", "--amp", "0.5", "--rate", "44100", "--buffer-ms", "250"},
                     300ms);
    Capture cap;
    auto stream = open(output("Velmora S16"), cap);
    ASSERT_TRUE(wait_for([&] { return cap.samples() > 44100; }));
    stream.reset();
    std::lock_guard lock(cap.mutex);
    ASSERT_TRUE(cap.f32.empty());
    int peak = 0;
    for (size_t i = cap.i16.size() / 2; i < cap.i16.size(); ++i)
        peak = std::max(peak, std::abs(int(cap.i16[i])));
    // Half of full scale is 0.5 * 32768 = 16384; the tolerance is a little over one percent.
    EXPECT_NEAR(peak, 16384, 200);
}

TEST_F(PulseLayer, PipeSourceDeliversExactlyTheSamplesWritten) {
    auto inputs = layer.devices(Direction::Input);
    ASSERT_TRUE(inputs.ok());
    Capture cap;
    auto stream = open(inputs->front(), cap);

    // A ramp no silence or tone can imitate.
    std::vector<float> written(4800 * 2);
    // The values run from 0.001 to 0.997 and are never zero, so they cannot match silence. They
    // repeat only after 997 samples, so a lost or swapped sample breaks the comparison.
    for (size_t i = 0; i < written.size(); ++i) written[i] = static_cast<float>((i % 997) + 1) / 1000.0f;
    // The environment must name the pipe. Opening a pipe only for writing waits until a reader has
    // it open.
    int fd = ::open(std::getenv("VELMORA_PIPE_SOURCE"), O_WRONLY);
    ASSERT_GE(fd, 0);
    const char* p = reinterpret_cast<const char*>(written.data());
    size_t left = written.size() * sizeof(float);
    // A write to a pipe may take only part of the data, so the rest is offered again until all
    // 38400 bytes are in.
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        ASSERT_GT(n, 0);
        p += n;
        left -= static_cast<size_t>(n);
    }
    // PipeWire reads a pipe a whole processing quantum at a time: silence behind pushes the rest out.
    const std::vector<float> tail(4096 * 2, 0.0f);
    ASSERT_EQ(::write(fd, tail.data(), tail.size() * sizeof(float)), ssize_t(tail.size() * sizeof(float)));
    ::close(fd);

    // The blocks are stored end to end, so the ramp is found wherever block borders fall. It has
    // to appear as one unbroken run of 9600 equal samples; silence before or after it does no
    // harm.
    auto contains_all = [&] {
        std::lock_guard lock(cap.mutex);
        return std::search(cap.f32.begin(), cap.f32.end(), written.begin(), written.end()) != cap.f32.end();
    };
    EXPECT_TRUE(wait_for(contains_all)) << "the written samples arrive unchanged and in order";
}

TEST_F(PulseLayer, PauseStopsDeliveryAndAVanishedSinkFailsTheStream) {
    auto load = [](const std::string& cmd) {
        std::string out;
        FILE* f = popen(cmd.c_str(), "r");
        char buf[64];
        while (f && fgets(buf, sizeof buf, f)) out += buf;
        // Waits for the command to end, so the module is loaded or gone by the time this returns.
        if (f) pclose(f);
        return out;
    };
    // pactl prints the index of the new module, which is kept to unload exactly this one later.
    std::string module = load(
        "pactl load-module module-null-sink sink_name=velmora_gone "
        "sink_properties=device.description=Gone");
    ASSERT_FALSE(module.empty());

    Capture cap;
    auto list = layer.devices(Direction::Output);
    ASSERT_TRUE(list.ok());
    auto gone = find(*list, "Gone");
    ASSERT_TRUE(gone);
    auto s = layer.build_capture_stream(*gone, *gone->config, kBlock, cap.data(), cap.error());
    ASSERT_TRUE(s.ok());
    // Building alone must not deliver anything; play starts the flow.
    EXPECT_EQ(cap.samples(), 0u) << "nothing before play";
    ASSERT_TRUE((*s)->play().ok());
    ASSERT_TRUE(wait_for([&] { return cap.samples() > 0; }));
    ASSERT_TRUE((*s)->pause().ok());
    // Blocks already under way may still arrive after the pause, so the count is taken only after
    // 100 ms and must then hold for 200 ms.
    std::this_thread::sleep_for(100ms);
    size_t paused_at = cap.samples();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(cap.samples(), paused_at);
    // Delivery runs again before the sink goes, so the failure is tested on a playing stream.
    ASSERT_TRUE((*s)->play().ok());

    load("pactl unload-module " + module);
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard lock(cap.mutex);
        return !cap.errors.empty();
    }));
    // Declared after the stream, this lock is released before the stream is destroyed, so a
    // callback still waiting for it can finish.
    std::lock_guard lock(cap.mutex);
    // The loss is reported once, not again for each block that fails to come.
    EXPECT_EQ(cap.errors.size(), 1u);
    EXPECT_FALSE(cap.errors.front().empty());
}

TEST_F(PulseLayer, SixteenBitUnsignedIsRefusedWhenBuilding) {
    DeviceInfo d = output("Velmora F32");
    Capture cap;
    // The refusal comes from building, before any play, and its text must name the format.
    auto s = layer.build_capture_stream(d, DeviceConfig{2, 48000, SampleFormat::U16}, kBlock, cap.data(),
                                        cap.error());
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().find("U16"), std::string::npos);
}

TEST(PulseLayerWithoutServer, FailsPromptlyWithTheServersText) {
    const char* real = std::getenv("PULSE_SERVER");
    // Copied because setenv may invalidate the pointer that getenv returned.
    std::string saved = real ? real : "";
    setenv("PULSE_SERVER", "unix:/nonexistent/velmora/native", 1);
    // Created only after the variable is set. The fixture would build its layer before the test
    // body runs, which is why this test does without it.
    pulse::PulseDeviceLayer layer;
    auto start = std::chrono::steady_clock::now();
    auto list = layer.devices(Direction::Output);
    EXPECT_FALSE(layer.default_device(Direction::Input));
    // The limit covers both calls together, the device list and the default device.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << "every wait is bounded";
    ASSERT_FALSE(list.ok());
    // Searching backwards from position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(list.error().rfind("PulseAudio: ", 0), 0u) << list.error();
    if (real) setenv("PULSE_SERVER", saved.c_str(), 1);
}

}  // namespace
