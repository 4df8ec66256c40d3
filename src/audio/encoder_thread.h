// What every encoder thread is started with, besides its codec.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/audio_block.h"
#include "common/channel.h"

namespace velmora {

// How long an encoder waits for a block before it looks at its stop flag again.
inline constexpr std::chrono::milliseconds kEncoderReceiveTimeout{200};

struct EncoderThreadIo {
    Receiver<AudioBlock> input;
    Sender<EncodedChunk> network;                  // empty without a network output
    std::optional<std::filesystem::path> path;     // the file output, if any
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<uint64_t>> bytes_written;
    uint32_t input_rate = 0;
    uint16_t channels = 2;  // 1 or 2
    uint32_t kbps = 0;
};

}  // namespace velmora
