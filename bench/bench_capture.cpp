// bench_capture: time per block of the main capture callback (convert, peaks, mixing the additional
// sources in, hand-off to the chain), with 0, 1 and 4 device sources, and with 4 sources while a
// fifth is added and removed over and over. Sources are fed on threads of their own at the same
// pace as the main capture. Releasing a removed source's stream is made to take 20 ms, as a slow
// sound server might: the callback must not see that.
//
// Prints p50, p99 and max per block in microseconds, and each p50 as a ratio to a reference
// measured in the same run: allocating and copying the block, the least any callback does.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "audio/audio_state.h"
#include "audio/mixer.h"
#include "fake_device_layer.h"

using namespace velmora;
using velmora::testing::FakeDeviceLayer;
using velmora::testing::FakeStreamControl;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kFrames = 480;  // 10 ms at 48 kHz
constexpr int kBlocks = 3000;
// Blocks come 20 times faster than a device delivers them (every 0.5 ms instead of 10 ms), so the
// stand-in for the chain worker takes what gathered every 5 ms: ten blocks a time, as the worker does.
constexpr auto kBlockPause = std::chrono::microseconds(500);
constexpr auto kWorkerPeriod =
    std::chrono::duration_cast<std::chrono::milliseconds>(kChainGatherPeriod * kBlockPause.count() / 10'000);

struct Stats {
    double p50, p99, max;
};

Stats stats_of(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 99 / 100], us.back()};
}

std::vector<float> tone_block(float amp) {
    std::vector<float> b(kFrames * 2);
    for (size_t f = 0; f < kFrames; ++f) b[2 * f] = b[2 * f + 1] = amp * float(std::sin(f * 0.0576));
    return b;
}

// Times `kBlocks` calls of `once`, pausing a little between blocks so the feeders keep pace.
template <typename F>
std::vector<double> time_blocks(F once) {
    std::vector<double> us;
    us.reserve(kBlocks);
    for (int i = 0; i < kBlocks; ++i) {
        auto t0 = Clock::now();
        once();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        std::this_thread::sleep_for(kBlockPause);
    }
    return us;
}

Stats reference() {
    const std::vector<float> block = tone_block(0.5f);
    std::vector<float> sink;
    auto us = time_blocks([&] {
        std::vector<float> copy(block.begin(), block.end());
        sink.swap(copy);
    });
    return stats_of(us);
}

Stats run_case(int sources, bool churn) {
    auto layer = std::make_shared<FakeDeviceLayer>();
    layer->outputs = {FakeDeviceLayer::device("Main", 2, 48000)};
    for (int i = 0; i <= sources; ++i)
        layer->outputs.push_back(FakeDeviceLayer::device("Source " + std::to_string(i), 2, 48000));
    auto state = create_audio_state(layer);
    auto mixer = create_mixer_state(layer);
    attach_mixer(*state, mixer);
    auto [tx, rx] = make_channel<AudioBlock>(kChainInputCapacity, kNeverByCount);
    set_chain_input(*state, std::move(tx));
    start_main_capture(*state, "out::Main");
    std::shared_ptr<FakeStreamControl> main = layer->streams.back();

    std::vector<std::shared_ptr<FakeStreamControl>> fed;
    for (int i = 0; i < sources; ++i) {
        add_device_source(*mixer, "out::Source " + std::to_string(i));
        fed.push_back(layer->streams.back());
    }
    std::atomic<bool> running{true};
    std::vector<std::thread> threads;
    for (auto& s : fed)
        threads.emplace_back([&running, s] {
            const auto block = tone_block(0.25f);
            while (running) {
                s->deliver_f32(block);
                std::this_thread::sleep_for(std::chrono::microseconds(600));
            }
        });
    threads.emplace_back([&running, &rx] {  // the chain worker's place: take blocks away as it does
        AudioBlock b;
        while (running) rx.recv_periodic(b, kWorkerPeriod, std::chrono::milliseconds(100));
    });
    if (churn)
        threads.emplace_back([&] {
            const std::string id = "out::Source " + std::to_string(sources);
            while (running) {
                auto info = add_device_source(*mixer, id);
                if (!info) continue;
                layer->streams.back()->on_release = [] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                };
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                remove_source(*mixer, info->id);
            }
        });

    const std::vector<float> block = tone_block(0.5f);
    auto us = time_blocks([&] { main->deliver_f32(block); });
    running = false;
    for (auto& t : threads) t.join();
    stop_main_capture(*state);
    return stats_of(us);
}

}  // namespace

int main() {
    Stats ref = reference();
    std::printf("capture callback, %zu frames stereo float per block, %d blocks per case\n", kFrames,
                kBlocks);
    std::printf("%-34s %9s %9s %9s %12s\n", "case", "p50 us", "p99 us", "max us", "p50 / ref");
    auto row = [&](const char* name, Stats s) {
        std::printf("%-34s %9.2f %9.2f %9.2f %12.2f\n", name, s.p50, s.p99, s.max, s.p50 / ref.p50);
    };
    row("reference: allocate + copy block", ref);
    row("0 sources", run_case(0, false));
    row("1 source", run_case(1, false));
    row("4 sources", run_case(4, false));
    row("4 sources, a 5th added/removed", run_case(4, true));
    return 0;
}
