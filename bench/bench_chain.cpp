// The chain worker against a direct loop: blocks of 480 and 1024 stereo frames through four DPF
// test gains, once through the worker thread (chain input channel, slots, output channel) and once
// as a plain loop of vel_vst3_process over the same four plug-ins on the same blocks. Then the
// worker's heap allocations per block in steady state, and the longest time a block takes through
// the worker while a fifth plug-in is loaded and unloaded and an editor opened and closed beside it
// (run under an X server, e.g. tests/vst3/with_xvfb.sh, for the editor part).
//
// Usage: bench_chain [PLUGIN_DIR]
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "first_class.h"
#include "vst3/bridge/bridge.h"
#include "vst3/chain/chain_slots.h"
#include "vst3/chain/chain_status.h"
#include "vst3/chain/gui_thread.h"
#include "vst3/chain/slot_commands.h"
#include "vst3/chain/worker.h"

using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSlots = 4;
constexpr int kBatch = 250;  // blocks per timed batch; fits the chain input channel (300)

std::vector<float> tone(int frames) {
    std::vector<float> samples(static_cast<size_t>(frames) * 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.25f * static_cast<float>((i % 100) - 50) / 50.0f;
    return samples;
}

struct Bench {
    std::shared_ptr<PluginWorker> worker;
    std::shared_ptr<GuiThread> gui;
    Receiver<AudioBlock> output;

    uint64_t out_count() const { return worker->shared->chunks_out.load(); }
    void drain() {
        AudioBlock block;
        while (output.try_recv(block) == RecvStatus::Ok) {
        }
    }

    // Nanoseconds per block through the worker: a batch waits in the input channel behind a held
    // holder, then the clock runs from its release until the last block has been sent on. Also
    // answers the heap allocations made meanwhile (the bench thread only sleeps).
    std::pair<double, double> worker_batch(const std::vector<AudioBlock>& blocks) {
        drain();
        const uint64_t target = out_count() + blocks.size();
        LockedPlugin& first = *worker->shared->slots[0].plugin;
        std::unique_lock hold(first.mutex);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the worker parks on the lock
        for (const AudioBlock& block : blocks) worker->input.try_send(AudioBlock(block));
        const long before = allocations.load();
        const auto start = Clock::now();
        hold.unlock();
        while (out_count() < target) std::this_thread::yield();
        const auto end = Clock::now();
        const double allocs =
            static_cast<double>(allocations.load() - before) / static_cast<double>(blocks.size());
        return {std::chrono::duration<double, std::nano>(end - start).count() /
                    static_cast<double>(blocks.size()),
                allocs};
    }

    // One block at a time: the time from sending it until its processed block arrives.
    double round_trip_ns(const AudioBlock& block) {
        AudioBlock copy = block;
        AudioBlock out;
        const auto start = Clock::now();
        worker->input.try_send(copy);
        while (output.try_recv(out) != RecvStatus::Ok) {
        }
        return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    }
};

// Nanoseconds per block for the plain loop over the same plug-ins and blocks.
double direct_batch(const std::vector<BridgeInstance*>& plugins, const std::vector<AudioBlock>& blocks) {
    std::vector<float> left, right;
    left.reserve(kMaxFramesPerCall);
    right.reserve(kMaxFramesPerCall);
    const auto start = Clock::now();
    for (const AudioBlock& block : blocks) {
        const size_t frames = block.samples.size() / 2;
        left.resize(frames);
        right.resize(frames);
        for (size_t i = 0; i < frames; ++i) {
            left[i] = block.samples[2 * i];
            right[i] = block.samples[2 * i + 1];
        }
        for (BridgeInstance* plugin : plugins)
            vel_vst3_process(plugin, left.data(), right.data(), static_cast<int32_t>(frames));
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
           static_cast<double>(blocks.size());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : VELMORA_TEST_PLUGIN_DIR;
    const std::string gain = dir + "/velmora_test_gain.vst3";
    const std::string cid = first_class_hex(gain);
    const bool with_display = std::getenv("DISPLAY") != nullptr;

    Bench bench;
    bench.worker = *spawn_plugin_worker();
    auto gui = spawn_gui_thread();
    if (!gui) {
        std::fprintf(stderr, "%s\n", gui.error().c_str());
        return 1;
    }
    bench.gui = *gui;
    connect_editor_thread(*bench.worker, *bench.gui);
    auto [tx, rx] = make_channel<AudioBlock>(1000);
    set_output(*bench.worker, std::move(tx));
    bench.output = std::move(rx);

    for (uint32_t slot = 0; slot < kSlots; ++slot) {
        Status loaded =
            load_slot(*bench.worker, *bench.gui, {slot, gain, cid, "gain", "Velmora Tests"}, 48000);
        if (!loaded) {
            std::fprintf(stderr, "cannot load %s: %s\n", gain.c_str(), loaded.error().c_str());
            return 1;
        }
    }
    // The direct loop uses the very plug-ins of the slots, while the worker is idle.
    std::vector<BridgeInstance*> plugins;
    for (uint32_t slot = 0; slot < kSlots; ++slot) {
        LockedPlugin& holder = *bench.worker->shared->slots[slot].plugin;
        std::lock_guard lock(holder.mutex);
        plugins.push_back(holder.plugin->handle());
    }

    std::printf("chain worker: %d DPF gains in the slots against a direct loop over them, per block\n",
                kSlots);
    std::printf("%6s %12s %12s %8s %14s\n", "frames", "worker ns", "direct ns", "ratio", "allocs/block");
    for (int frames : {480, 1024}) {
        std::vector<AudioBlock> blocks(kBatch, AudioBlock{tone(frames), 2});
        // Warm-up: scratch lists, channel storage and the bridge's buffers reach their size.
        for (int i = 0; i < 3; ++i) bench.worker_batch(blocks);
        direct_batch(plugins, blocks);
        double worker_ns = 1e300, direct_ns = 1e300, allocs = 1e300;
        for (int round = 0; round < 7; ++round) {  // interleaved, best of each
            auto [ns, a] = bench.worker_batch(blocks);
            worker_ns = std::min(worker_ns, ns);
            allocs = std::min(allocs, a);
            direct_ns = std::min(direct_ns, direct_batch(plugins, blocks));
        }
        std::printf("%6d %12.0f %12.0f %8.3f %14.3f\n", frames, worker_ns, direct_ns, worker_ns / direct_ns,
                    allocs);
    }
    std::printf("goal: ratio within 1.3, 0 allocations per block in the worker\n\n");

    // Block times while commands run beside the worker.
    const AudioBlock block{tone(480), 2};
    // The longest and the 99.9th percentile of at least `count` round trips, going on until `enough`.
    auto longest = [&](size_t count, auto enough) {
        std::vector<double> times;
        times.reserve(count * 4);
        while (times.size() < count || !enough()) times.push_back(bench.round_trip_ns(block));
        std::sort(times.begin(), times.end());
        const auto over_1ms = times.end() - std::upper_bound(times.begin(), times.end(), 1e6);
        return std::make_tuple(times.back(), times[times.size() * 999 / 1000], times.size(), over_1ms);
    };
    bench.drain();
    for (int i = 0; i < 500; ++i) bench.round_trip_ns(block);

    std::atomic<bool> stop{false};
    std::atomic<int> loads{0}, editors{0};
    std::thread commands([&] {
        const std::string plain = dir + "/velmora_test_gain_plain.vst3";
        const std::string plain_cid = first_class_hex(plain);
        while (!stop) {
            // A fifth plug-in loaded and destroyed on the editor thread.
            auto [reply, answer] = make_channel<Status>(1);
            bench.gui->sender.send(gui::Run{[reply = std::move(reply), plain, plain_cid]() mutable {
                auto fifth = vst3::load_plugin(plain, plain_cid, "fifth", 48000);
                reply.try_send(fifth ? ok_status() : err(fifth.error()));
            }});
            if (await_reply(answer, std::chrono::seconds(20))) ++loads;
            // An editor opened and closed on slot 1, and the status read as the page polls it.
            if (with_display && open_slot_editor(*bench.worker, *bench.gui, 1)) ++editors;
            chain_status_snapshot(*bench.worker);
            close_slot_editor(*bench.worker, *bench.gui, 1);
        }
    });
    constexpr int kCycles = 20;
    const auto busy =
        longest(20000, [&] { return loads >= kCycles && (editors >= kCycles || !with_display); });
    stop = true;
    commands.join();
    // As many blocks again with nothing beside: what the machine itself adds.
    const auto quiet = longest(std::get<2>(busy), [] { return true; });

    std::printf("blocks of 480 frames sent through the worker and back, one at a time\n");
    std::printf("%-44s %8s %12s %12s %8s\n", "", "blocks", "longest us", "99.9% us", "> 1 ms");
    for (const auto& [what, times] :
         {std::make_pair("quiet", quiet), std::make_pair("beside loads/unloads and editor open/close", busy)})
        std::printf("%-44s %8zu %12.1f %12.1f %8td\n", what, std::get<2>(times), std::get<0>(times) / 1000,
                    std::get<1>(times) / 1000, std::get<3>(times));
    std::printf("meanwhile: %d loads and unloads of a fifth plug-in, %d editors opened and closed%s\n",
                loads.load(), editors.load(), with_display ? "" : " (no DISPLAY: editors cannot open)");
    std::printf(
        "goal: no block longer than 1 ms caused by the commands (compare with the quiet run: a busy\n"
        "machine delays the worker's wake-ups by itself)\n");

    for (uint32_t slot = 0; slot < kSlots; ++slot) unload_slot(*bench.worker, slot);
    return 0;
}
