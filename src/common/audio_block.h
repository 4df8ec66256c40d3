// What flows between the pipeline stages.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace velmora {

// Interleaved 32-bit float samples of one capture block. `channels` says how the frames are laid out,
// so a stage that handles at most two channels can take the first two of a wider frame.
struct AudioBlock {
    std::vector<float> samples;
    uint16_t channels = 2;

    size_t frames() const { return channels ? samples.size() / channels : 0; }
};

// One piece of encoded stream data (MP3 bytes, or one Opus packet) for the network channel.
using EncodedChunk = std::vector<uint8_t>;

// Capacities of the pipeline's channels.
inline constexpr size_t kChainInputCapacity = 300;
inline constexpr size_t kEncoderInputCapacity = 128;
inline constexpr size_t kNetworkCapacity = 128;

// How the stages wake (channel.h): the chain worker is never woken by the capture while blocks flow;
// it takes what gathered every 100 ms (kChainGatherPeriod, about ten 10 ms blocks). It hands each such
// burst on to the encoder with a single wake-up, and the encoder hands its pieces of the burst on to
// the streaming thread the same way, so each stage wakes about ten times a second. The counts below
// only matter for senders that send one value at a time. Levels and meters are taken in the capture
// callback, before any of this.
inline constexpr std::chrono::milliseconds kChainGatherPeriod{100};
inline constexpr size_t kEncoderInputWakeAt = 4;
inline constexpr size_t kNetworkWakeAt = 4;

}  // namespace velmora
