#include "vst3/chain/worker.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/log.h"
#include "vst3/bridge/bridge.h"

namespace velmora {

namespace {

// Longest a block waits in the input for others to gather, and how often the stop flag is looked at.
constexpr std::chrono::milliseconds kGatherWait{100};

// Scratch lists made once per thread and reused for every block: they grow only for blocks of more
// than 1024 frames.
struct Scratch {
    std::vector<float> left, right, dry_left, dry_right;
    Scratch() {
        for (auto* list : {&left, &right, &dry_left, &dry_right}) list->reserve(kMaxFramesPerCall);
    }
};

// What the worker copies of a slot for one block, under the slots lock.
struct SlotView {
    PluginHolder holder;
    std::shared_ptr<std::atomic<uint64_t>> process_count;
    float wet = 1.0f;
    bool bypass = false;
};

uint16_t read_channels(WorkerShared& shared) {
    std::lock_guard lock(shared.channels_mutex);
    return shared.channels;
}

// Splits the block into left and right; answers false for a block shorter than one frame.
bool split_frames(const AudioBlock& block, uint16_t channels, Scratch& s) {
    const size_t width = channels >= 2 ? channels : 1;
    const size_t frames = block.samples.size() / width;
    if (block.samples.size() < width) return false;
    s.left.resize(frames);
    s.right.resize(frames);
    for (size_t i = 0; i < frames; ++i) {
        if (channels < 2) {
            s.left[i] = s.right[i] = block.samples[i];
        } else {
            s.left[i] = block.samples[i * width];
            s.right[i] = block.samples[i * width + 1];
        }
    }
    return true;
}

// Writes the processed frames back into the block's own storage: mono stays mono (the mean of the
// two lanes), everything else leaves as stereo. The block never grows, so nothing is allocated.
void join_frames(uint16_t channels, const Scratch& s, AudioBlock& block) {
    const size_t frames = s.left.size();
    if (channels < 2) {
        block.channels = 1;
        block.samples.resize(frames);
        for (size_t i = 0; i < frames; ++i) block.samples[i] = (s.left[i] + s.right[i]) * 0.5f;
        return;
    }
    block.channels = 2;
    block.samples.resize(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        block.samples[2 * i] = s.left[i];
        block.samples[2 * i + 1] = s.right[i];
    }
}

void copy_slots(WorkerShared& shared, std::array<SlotView, kChainSlots>& views) {
    std::lock_guard lock(shared.slots_mutex);
    for (size_t k = 0; k < kChainSlots; ++k) {
        const ChainSlot& slot = shared.slots[k];
        views[k].holder = slot.plugin;
        views[k].process_count = slot.process_count;
        views[k].wet = slot.wet;
        views[k].bypass = slot.bypass;
    }
}

// Runs the frames through one plug-in in calls of at most 1024 frames. Answers the failure text.
std::optional<std::string> process_pieces(const vst3::BridgePlugin& plugin, Scratch& s,
                                          std::atomic<uint64_t>& process_count) {
    const size_t frames = s.left.size();
    for (size_t at = 0; at < frames;) {
        const size_t n = std::min(kMaxFramesPerCall, frames - at);
        if (n > plugin.max_block_size())
            return fmt::format("Block-Size {} > max_block_size {}", n, plugin.max_block_size());
        if (vel_vst3_process(plugin.handle(), s.left.data() + at, s.right.data() + at,
                             static_cast<int32_t>(n)) != 0)
            return "process: " + vst3::bridge_error_text();
        ++process_count;
        at += n;
    }
    return std::nullopt;
}

// Dry/wet mix of one slot: wet share of its output, the rest of its input.
void mix(float wet, Scratch& s) {
    const float dry = 1.0f - wet;
    for (size_t i = 0; i < s.left.size(); ++i) {
        s.left[i] = wet * s.left[i] + dry * s.dry_left[i];
        s.right[i] = wet * s.right[i] + dry * s.dry_right[i];
    }
}

// Runs the block through slots 0 to 3. Answers false when a slot failed and the block is lost.
bool run_slots(std::array<SlotView, kChainSlots>& views, Scratch& s) {
    for (size_t k = 0; k < kChainSlots; ++k) {
        SlotView& view = views[k];
        if (view.bypass) continue;
        std::lock_guard lock(view.holder->mutex);
        if (!view.holder->plugin) continue;
        const bool mixed = view.wet < kUnmixedWet;
        if (mixed) {
            s.dry_left.assign(s.left.begin(), s.left.end());
            s.dry_right.assign(s.right.begin(), s.right.end());
        }
        if (auto failure = process_pieces(*view.holder->plugin, s, *view.process_count)) {
            log::warn(kWorkerLog, "Chain-Slot {}: process-Fehler: {} — Chunk droppen", k, *failure);
            return false;
        }
        if (mixed) mix(view.wet, s);
    }
    return true;
}

void deliver(WorkerShared& shared, AudioBlock& block) {
    Sender<AudioBlock> output;
    uint64_t generation;
    {
        std::lock_guard lock(shared.output_mutex);
        output = shared.output;
        generation = shared.output_generation;
    }
    if (!output) {
        ++shared.chunks_dropped;
        return;
    }
    switch (output.try_send(block)) {
        case SendStatus::Ok:
            ++shared.chunks_out;
            break;
        case SendStatus::Full:
            ++shared.chunks_dropped;
            break;
        case SendStatus::Disconnected: {
            // The encoder is gone. Clear the output only if no command set a new one meanwhile.
            std::lock_guard lock(shared.output_mutex);
            if (shared.output_generation == generation) shared.output = Sender<AudioBlock>();
            break;
        }
    }
}

void plugin_worker_loop(Receiver<AudioBlock> input, std::shared_ptr<WorkerShared> shared,
                        std::shared_ptr<std::atomic<bool>> stop) {
    Scratch scratch;
    std::array<SlotView, kChainSlots> views;
    AudioBlock block;
    while (!stop->load()) {
        // Blocks gather in the input (four per wake-up); the time-out hands on the last few when the
        // capture stops.
        const RecvStatus got = input.recv_timeout(block, kGatherWait);
        if (got == RecvStatus::Disconnected) break;
        if (got == RecvStatus::Timeout) continue;
        ++shared->chunks_in;
        const uint16_t channels = read_channels(*shared);
        if (!split_frames(block, channels, scratch)) continue;
        copy_slots(*shared, views);
        if (!run_slots(views, scratch)) {
            ++shared->chunks_dropped;
            continue;
        }
        join_frames(channels, scratch, block);
        deliver(*shared, block);
    }
    log::info(kWorkerLog, "PluginWorker-Thread beendet");
}

}  // namespace

PluginWorker::~PluginWorker() {
    if (stop) stop->store(true);
    if (thread.joinable()) thread.detach();
}

Result<std::shared_ptr<PluginWorker>> spawn_plugin_worker() {
    auto worker = std::make_shared<PluginWorker>();
    auto [tx, rx] = make_channel<AudioBlock>(kChainInputCapacity, kChainInputWakeAt);
    worker->input = std::move(tx);
    worker->shared = std::make_shared<WorkerShared>();
    worker->stop = std::make_shared<std::atomic<bool>>(false);
    try {
        worker->thread = std::thread(plugin_worker_loop, std::move(rx), worker->shared, worker->stop);
    } catch (const std::system_error& e) {
        return err(fmt::format("vst3-plugin-worker spawn fehlgeschlagen: {}", e.what()));
    }
    // The system keeps 15 bytes of a thread name.
    pthread_setname_np(worker->thread.native_handle(),
                       std::string("vst3-plugin-worker").substr(0, 15).c_str());
    return worker;
}

void set_channels(PluginWorker& worker, uint16_t channels) {
    std::lock_guard lock(worker.shared->channels_mutex);
    worker.shared->channels = channels;
}

void set_output(PluginWorker& worker, Sender<AudioBlock> output) {
    Sender<AudioBlock> previous;  // released outside the lock
    std::lock_guard lock(worker.shared->output_mutex);
    previous = std::move(worker.shared->output);
    worker.shared->output = std::move(output);
    ++worker.shared->output_generation;
}

}  // namespace velmora
