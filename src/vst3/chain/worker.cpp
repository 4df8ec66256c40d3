#include "vst3/chain/worker.h"

#include <fmt/format.h>
#include <pthread.h>

#include <system_error>
#include <vector>

#include "common/log.h"

namespace velmora {

namespace {

// Scratch lists made once per thread and reused for every block.
struct Scratch {
    std::vector<float> left, right;
    Scratch() {
        left.reserve(kMaxFramesPerCall);
        right.reserve(kMaxFramesPerCall);
    }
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

// Mono stays mono (the mean of the two lanes), everything else leaves as stereo.
AudioBlock join_frames(uint16_t channels, const Scratch& s) {
    AudioBlock out;
    const size_t frames = s.left.size();
    if (channels < 2) {
        out.channels = 1;
        out.samples.resize(frames);
        for (size_t i = 0; i < frames; ++i) out.samples[i] = (s.left[i] + s.right[i]) * 0.5f;
        return out;
    }
    out.channels = 2;
    out.samples.resize(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        out.samples[2 * i] = s.left[i];
        out.samples[2 * i + 1] = s.right[i];
    }
    return out;
}

void deliver(WorkerShared& shared, AudioBlock block) {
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
    AudioBlock block;
    while (!stop->load() && input.recv(block) == RecvStatus::Ok) {
        ++shared->chunks_in;
        const uint16_t channels = read_channels(*shared);
        if (!split_frames(block, channels, scratch)) continue;
        // The slots' plug-ins process scratch.left/right here once plug-ins can be loaded; until then
        // every slot is empty and the block passes unchanged.
        deliver(*shared, join_frames(channels, scratch));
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
    auto [tx, rx] = make_channel<AudioBlock>(kChainInputCapacity);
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
