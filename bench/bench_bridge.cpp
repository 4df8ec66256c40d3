// Host overhead of the bridge: blocks of 480 and 1024 frames through four instances of the DPF test
// gain, once through vel_vst3_process and once as bare process() calls on the same plug-ins with
// one prepared ProcessData and the instances' own lists, without copies (the reference), plus the heap
// allocations per block in steady state.
//
// Usage: bench_bridge [PLUGIN_DIR]
#include <dlfcn.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "allocation_counter.h"
#include "first_class.h"
#include "vst3/bridge/bridge.h"
#include "vst3/bridge/bridge_instance.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kInstances = 4;

// Nanoseconds per block for `blocks` blocks of `run`.
template <class Run>
double time_per_block(int blocks, Run run) {
    const auto start = Clock::now();
    for (int i = 0; i < blocks; ++i) run();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / blocks;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : VELMORA_TEST_PLUGIN_DIR;
    const std::string bundle = dir + "/velmora_test_gain_plain.vst3";
    const std::string cid = first_class_hex(bundle);
    std::vector<BridgeInstance*> chain;
    const long before_load = allocations.load();
    for (int i = 0; i < kInstances; ++i) {
        BridgeInstance* instance = vel_vst3_load(bundle.c_str(), cid.c_str(), 48000.0, "gain");
        if (!instance) {
            std::fprintf(stderr, "cannot load %s: %s\n", bundle.c_str(), vel_vst3_last_error());
            return 1;
        }
        chain.push_back(instance);
    }

    // Loading allocates plenty: shows that the counter sees the plug-ins' allocations too.
    std::printf("allocations while loading %d instances: %ld\n", kInstances,
                allocations.load() - before_load);
    std::printf("bridge: %d gain instances in series, per block\n", kInstances);
    std::printf("%6s %14s %14s %12s %8s %14s %14s\n", "frames", "bridge ns", "bare ns", "overhead ns",
                "ratio", "allocs/block", "with edit");
    for (int frames : {480, 1024}) {
        std::vector<float> left(frames, 0.25f), right(frames, -0.25f);
        const int blocks = 20000;

        auto bridge_block = [&] {
            for (BridgeInstance* instance : chain)
                vel_vst3_process(instance, left.data(), right.data(), frames);
        };

        // Reference: the same plug-ins called directly, reading and writing in place.
        float* channels[2] = {left.data(), right.data()};
        v3_audio_bus_buffers bus{};
        bus.num_channels = 2;
        bus.channel_buffers_32 = channels;
        v3_process_data data{};
        data.process_mode = V3_REALTIME;
        data.symbolic_sample_size = V3_SAMPLE_32;
        data.nframes = frames;
        data.num_input_buses = 1;
        data.num_output_buses = 1;
        data.inputs = &bus;
        data.outputs = &bus;
        auto bare_block = [&] {
            for (BridgeInstance* instance : chain) {
                data.input_params = static_cast<v3_param_changes**>(instance->input_changes->as_changes());
                data.output_params = static_cast<v3_param_changes**>(instance->output_changes->as_changes());
                data.input_events = static_cast<v3_event_list**>(instance->input_events->as_event_list());
                data.output_events = static_cast<v3_event_list**>(instance->output_events->as_event_list());
                instance->processor->proc.process(instance->processor.get(), &data);
            }
        };

        for (int i = 0; i < 200; ++i) {  // warm-up: scratch buffers grow to size
            bridge_block();
            bare_block();
        }
        // Interleaved rounds, best of each, so that both see the same machine.
        double bridge_ns = 1e300, bare_ns = 1e300;
        for (int round = 0; round < 5; ++round) {
            bridge_ns = std::min(bridge_ns, time_per_block(blocks / 5, bridge_block));
            bare_ns = std::min(bare_ns, time_per_block(blocks / 5, bare_block));
        }

        const long before = allocations.load();
        for (int i = 0; i < 1000; ++i) bridge_block();
        const double allocs = static_cast<double>(allocations.load() - before) / 1000;

        // The same with one editor edit queued for every instance before every block.
        const v3_param_id gain_id = 0;
        auto edited_block = [&] {
            for (BridgeInstance* instance : chain) {
                velmora::vst3::VelComponentHandler::perform_edit(instance->handler->as_handler(), gain_id,
                                                                 0.5);
                vel_vst3_process(instance, left.data(), right.data(), frames);
            }
        };
        for (int i = 0; i < 200; ++i) edited_block();
        const long before_edits = allocations.load();
        for (int i = 0; i < 1000; ++i) edited_block();
        const double edit_allocs = static_cast<double>(allocations.load() - before_edits) / 1000;

        std::printf("%6d %14.0f %14.0f %12.0f %8.3f %14.3f %14.3f\n", frames, bridge_ns, bare_ns,
                    bridge_ns - bare_ns, bridge_ns / bare_ns, allocs, edit_allocs);
    }
    std::printf("target: 0 allocations per block in the bridge (the chain's output block is its own)\n");

    for (BridgeInstance* instance : chain) vel_vst3_unload(instance);
    return 0;
}
