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

// While no block comes, how often the stop flag is looked at.
constexpr std::chrono::milliseconds kIdleWait{1000};
// Longest set_output waits for the worker to hand on what is gathered for the output it replaces.
constexpr std::chrono::seconds kHandOnWait{1};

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

size_t frame_width(uint16_t channels) { return channels >= 2 ? channels : 1; }

// Splits the block into left and right.
void split_frames(const AudioBlock& block, uint16_t channels, Scratch& s) {
    const size_t width = frame_width(channels);
    const size_t frames = block.samples.size() / width;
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

// What split_frames and join_frames make of a block that no slot processed, in place: mono stays mono
// (the mean of a sample with itself, as the two equal lanes would give), wider frames keep their
// first two channels, a trailing partial frame goes.
void narrow_in_place(uint16_t channels, AudioBlock& block) {
    std::vector<float>& v = block.samples;
    if (channels < 2) {
        block.channels = 1;
        for (float& x : v) x = (x + x) * 0.5f;
        return;
    }
    const size_t frames = v.size() / channels;
    if (channels > 2) {
        for (size_t i = 0; i < frames; ++i) {
            v[2 * i] = v[i * channels];
            v[2 * i + 1] = v[i * channels + 1];
        }
    }
    block.channels = 2;
    v.resize(frames * 2);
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

enum class SlotsRun { Untouched, Processed, Failed };

// Runs the block through slots 0 to 3, split into lanes only once a slot holds a plug-in: a chain of
// empty or bypassed slots leaves the block as it came. Failed: a slot failed and the block is lost.
SlotsRun run_slots(std::array<SlotView, kChainSlots>& views, const AudioBlock& block, uint16_t channels,
                   Scratch& s) {
    SlotsRun run = SlotsRun::Untouched;
    for (size_t k = 0; k < kChainSlots; ++k) {
        SlotView& view = views[k];
        if (view.bypass) continue;
        std::lock_guard lock(view.holder->mutex);
        if (!view.holder->plugin) continue;
        if (run == SlotsRun::Untouched) {
            split_frames(block, channels, s);
            run = SlotsRun::Processed;
        }
        const bool mixed = view.wet < kUnmixedWet;
        if (mixed) {
            s.dry_left.assign(s.left.begin(), s.left.end());
            s.dry_right.assign(s.right.begin(), s.right.end());
        }
        if (auto failure = process_pieces(*view.holder->plugin, s, *view.process_count)) {
            log::warn(kWorkerLog, "Chain-Slot {}: process-Fehler: {} — Chunk droppen", k, *failure);
            return SlotsRun::Failed;
        }
        if (mixed) mix(view.wet, s);
    }
    return run;
}

// The output as one burst of blocks finds it: blocks are queued without waking the encoder, and
// hand_on() wakes it once after the last.
struct BurstOutput {
    Sender<AudioBlock> sender;
    uint64_t generation = 0;
    bool queued = false;

    explicit BurstOutput(WorkerShared& shared) {
        std::lock_guard lock(shared.output_mutex);
        sender = shared.output;
        generation = shared.output_generation;
    }
    void hand_on() {
        if (queued) sender.wake();
        queued = false;
    }
};

void deliver(WorkerShared& shared, BurstOutput& out, AudioBlock& block) {
    Sender<AudioBlock>& output = out.sender;
    const uint64_t generation = out.generation;
    if (!output) {
        ++shared.chunks_dropped;
        return;
    }
    switch (output.try_queue(block)) {
        case SendStatus::Ok:
            out.queued = true;
            ++shared.chunks_out;
            break;
        case SendStatus::Full:
            ++shared.chunks_dropped;
            break;
        case SendStatus::Disconnected: {
            // The encoder is gone. Clear the output only if no command set a new one meanwhile.
            std::lock_guard lock(shared.output_mutex);
            if (shared.output_generation == generation) shared.output = Sender<AudioBlock>();
            output = Sender<AudioBlock>();  // the rest of the burst counts as dropped
            break;
        }
    }
}

void process_block(WorkerShared& shared, BurstOutput& out, Scratch& scratch,
                   std::array<SlotView, kChainSlots>& views, AudioBlock& block) {
    ++shared.chunks_in;
    const uint16_t channels = read_channels(shared);
    if (block.samples.size() < frame_width(channels)) return;  // shorter than one frame
    copy_slots(shared, views);
    switch (run_slots(views, block, channels, scratch)) {
        case SlotsRun::Failed:
            ++shared.chunks_dropped;
            return;
        case SlotsRun::Processed:
            join_frames(channels, scratch, block);
            break;
        case SlotsRun::Untouched:
            narrow_in_place(channels, block);
            break;
    }
    deliver(shared, out, block);
}

// The input was found dry after `asked` requests: every block queued before them has been handed on.
void report_handed_on(WorkerShared& shared, uint64_t asked) {
    {
        std::lock_guard lock(shared.hand_on_mutex);
        shared.hand_on_done = std::max(shared.hand_on_done, asked);
    }
    shared.handed_on.notify_all();
}

// Takes the block just received and everything queued behind it as one burst, which wakes the encoder
// once. Answers how the input was left: Timeout when it ran dry.
RecvStatus run_burst(Receiver<AudioBlock>& input, WorkerShared& shared, Scratch& scratch,
                     std::array<SlotView, kChainSlots>& views, AudioBlock& block) {
    BurstOutput out(shared);
    RecvStatus got;
    do {
        process_block(shared, out, scratch, views, block);
    } while ((got = input.try_recv(block)) == RecvStatus::Ok);
    out.hand_on();
    return got;
}

void plugin_worker_loop(Receiver<AudioBlock> input, std::shared_ptr<WorkerShared> shared,
                        std::shared_ptr<std::atomic<bool>> stop) {
    Scratch scratch;
    std::array<SlotView, kChainSlots> views;
    AudioBlock block;
    while (!stop->load()) {
        // Blocks gather in the input for a period (about ten) without waking the worker; everything
        // queued is then taken as one burst, which wakes the encoder once.
        RecvStatus got = input.recv_periodic(block, kChainGatherPeriod, kIdleWait);
        for (;;) {
            if (got == RecvStatus::Ok) got = run_burst(input, *shared, scratch, views, block);
            if (got == RecvStatus::Disconnected) break;
            // Requests counted before this last look at the input are done once it is found dry.
            const uint64_t asked = shared->hand_on_asked.load();
            got = input.try_recv(block);
            if (got != RecvStatus::Ok) {
                report_handed_on(*shared, asked);
                break;
            }
        }
        if (got == RecvStatus::Disconnected) break;
    }
    {
        std::lock_guard lock(shared->hand_on_mutex);
        shared->worker_ended = true;
    }
    shared->handed_on.notify_all();
    log::info(kWorkerLog, "PluginWorker-Thread beendet");
}

}  // namespace

PluginWorker::~PluginWorker() {
    if (stop) stop->store(true);
    if (thread.joinable()) thread.detach();
}

Result<std::shared_ptr<PluginWorker>> spawn_plugin_worker() {
    auto worker = std::make_shared<PluginWorker>();
    auto [tx, rx] = make_channel<AudioBlock>(kChainInputCapacity, kNeverByCount);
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

namespace {

// Wakes the worker to take every block gathered in its input and waits until it has handed them on
// (bounded: a plug-in that hangs in its processing must not hold the command thread for good).
void hand_on_gathered(PluginWorker& worker) {
    WorkerShared& shared = *worker.shared;
    uint64_t ticket;
    {
        std::lock_guard lock(shared.hand_on_mutex);
        if (shared.worker_ended) return;
        ticket = ++shared.hand_on_asked;  // counted before the wake-up, so the worker sees it
    }
    worker.input.wake();
    std::unique_lock lock(shared.hand_on_mutex);
    shared.handed_on.wait_for(lock, kHandOnWait,
                              [&] { return shared.hand_on_done >= ticket || shared.worker_ended; });
}

}  // namespace

void set_output(PluginWorker& worker, Sender<AudioBlock> output) {
    bool had_output;
    {
        std::lock_guard lock(worker.shared->output_mutex);
        had_output = bool(worker.shared->output);
    }
    // The blocks gathered so far belong to the output being replaced: a recording keeps its end.
    if (had_output) hand_on_gathered(worker);
    Sender<AudioBlock> previous;  // released outside the lock
    std::lock_guard lock(worker.shared->output_mutex);
    previous = std::move(worker.shared->output);
    worker.shared->output = std::move(output);
    ++worker.shared->output_generation;
}

}  // namespace velmora
