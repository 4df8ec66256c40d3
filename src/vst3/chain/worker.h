// The chain worker: the stage between the main capture and the encoder, on its own thread
// "vst3-plugin-worker". It receives every captured block through the chain input channel, runs it
// through the four chain slots and offers the result, without waiting, to whichever encoder is its
// output at that moment.
//
// Blocks leave the worker with at most two channels (the first two of each frame), since the
// encoders take mono or stereo only.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/audio_block.h"
#include "common/channel.h"
#include "common/result.h"
#include "vst3/chain/plugin_holder.h"

namespace velmora {

inline constexpr std::string_view kWorkerLog = "velmora_studio_lib::vst3::worker";
inline constexpr size_t kChainSlots = 4;
inline constexpr size_t kMaxFramesPerCall = 1024;  // largest block a plug-in is called with
// From this share on a slot's output is the processed signal alone, unmixed.
inline constexpr float kUnmixedWet = 0.999f;

struct ChainSlot {
    std::string vendor;
    std::string bundle_path;
    std::string cid_hex;
    // The slot keeps its holder for good; loading and unloading only change what it holds.
    PluginHolder plugin = std::make_shared<LockedPlugin>();
    std::shared_ptr<std::atomic<uint64_t>> process_count = std::make_shared<std::atomic<uint64_t>>(0);
    float wet = 1.0f;  // 0..1
    bool bypass = false;
};

// Destroys a plug-in taken out of a slot. Start-up points it at the editor thread, where every
// plug-in call but processing belongs; until then (and in tools without editor thread) plug-ins are
// destroyed on the thread that took them out.
using PluginDisposal = std::function<void(vst3::BridgePlugin)>;

struct WorkerShared {
    // Lock order: slots_mutex before a holder's lock; never two holders at a time.
    std::mutex slots_mutex;
    std::array<ChainSlot, kChainSlots> slots;

    std::mutex disposal_mutex;
    PluginDisposal disposal;  // empty: destroy on the calling thread

    std::mutex output_mutex;
    Sender<AudioBlock> output;       // the encoder's input; empty while no encoder runs
    uint64_t output_generation = 0;  // counts set_output calls, under output_mutex

    // Never reset.
    std::atomic<uint64_t> chunks_in{0};
    std::atomic<uint64_t> chunks_out{0};
    std::atomic<uint64_t> chunks_dropped{0};

    std::mutex channels_mutex;
    uint16_t channels = 2;  // of the incoming blocks

    // set_output asks the worker to hand on what its input has gathered before the output changes.
    std::mutex hand_on_mutex;
    std::condition_variable handed_on;
    std::atomic<uint64_t> hand_on_asked{0};  // requests so far
    uint64_t hand_on_done = 0;               // requests asked before the input last ran dry
    bool worker_ended = false;
};

// Shared handle of the worker; lives for the whole process. Destroying it raises the stop flag and
// leaves the thread to end by itself.
struct PluginWorker {
    Sender<AudioBlock> input;  // the first sender of the chain input channel
    std::shared_ptr<WorkerShared> shared;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> stop;

    PluginWorker() = default;
    PluginWorker(const PluginWorker&) = delete;
    PluginWorker& operator=(const PluginWorker&) = delete;
    ~PluginWorker();
};

// Creates the chain input channel (300 blocks) and starts the thread; fails with
// "vst3-plugin-worker spawn fehlgeschlagen: {}" when the thread cannot be created.
Result<std::shared_ptr<PluginWorker>> spawn_plugin_worker();

void set_channels(PluginWorker& worker, uint16_t channels);
// Replaces the output (empty: none); the previous sender is released. The blocks the worker's input
// has gathered until then go to the previous output first (the call waits for that, at most a second).
void set_output(PluginWorker& worker, Sender<AudioBlock> output);

}  // namespace velmora
