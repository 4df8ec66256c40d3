// What every encoder thread is started with, besides its codec.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "audio/encoder_fault.h"
#include "audio/network_output.h"
#include "audio/recording_path.h"
#include "common/audio_block.h"
#include "common/channel.h"

namespace velmora {

// How long an encoder waits for a block before it looks at its stop flag again.
inline constexpr std::chrono::milliseconds kEncoderReceiveTimeout{200};

struct EncoderThreadIo {
    Receiver<AudioBlock> input;
    Sender<EncodedChunk> network;               // empty without a network output
    std::optional<std::filesystem::path> path;  // the file output, if any
    std::unique_ptr<RecordingFile> recording;   // that file, already created; else it is created by name
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<uint64_t>> bytes_written;
    std::shared_ptr<EncoderFault> fault;  // why the thread ended by itself, if it failed
    uint32_t input_rate = 0;
    uint16_t channels = 2;  // 1 or 2
    uint32_t kbps = 0;
    std::chrono::milliseconds receive_timeout = kEncoderReceiveTimeout;
};

// Wakes an encoder thread that waits in next_block, after its stop flag was raised, so that it sees the
// flag at once instead of after its receive time-out: an empty block (which it skips) and a wake-up. A
// full channel needs neither: the thread is busy then.
inline void wake_encoder_thread(Sender<AudioBlock>& input) {
    input.try_send(AudioBlock{});
    input.wake();
}

// The receive step of both encoder loops: waits for the next non-empty block, looking at the stop flag
// before every receive (at most its receive time-out apart). Before it waits, the chunks encoded from the
// blocks taken so far go to the network at once. False when the loop should end: stop raised and what was
// queued before it taken, or every sender gone and the channel drained.
inline bool next_block(EncoderThreadIo& io, AudioBlock& block, NetworkOutput& network) {
    while (!io.stop->load()) {
        if (io.input.try_recv(block) == RecvStatus::Ok) {
            if (block.samples.empty()) continue;
            return true;
        }
        network.hand_on();
        const RecvStatus got = io.input.recv_timeout(block, io.receive_timeout);
        if (got == RecvStatus::Disconnected) return false;
        if (got == RecvStatus::Ok && !block.samples.empty()) return true;
    }
    // Stopping: blocks queued before the stop still belong to the output (the input wakes its receiver
    // only every few blocks, so some may be waiting). The empty block the stop sends marks their end.
    return io.input.try_recv(block) == RecvStatus::Ok && !block.samples.empty();
}

}  // namespace velmora
