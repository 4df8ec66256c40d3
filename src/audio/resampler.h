// Linear-interpolation resampler of the encoders, carried from block to block.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace velmora {

struct LinearResampler {
    LinearResampler(uint32_t in_rate, uint32_t out_rate, uint16_t channels)
        : last_frame(channels, 0.0f), in_rate(in_rate), out_rate(out_rate), channels(channels) {}

    // The last whole input frame of the previous block: interpolation runs one input frame behind,
    // so the next block continues without a seam.
    std::vector<float> last_frame;
    // Read position in input frames, counted from the first frame of the next working buffer
    // (last_frame followed by the next block).
    double position = 0.0;
    uint32_t in_rate;
    uint32_t out_rate;
    uint16_t channels;
    bool has_last_frame = false;
};

// Appends the resampled frames of `block` (interleaved) to `out`. Equal rates copy the block and leave
// the state alone; an empty block or zero channels yields nothing. A trailing partial frame is ignored.
void resample_linear_into(LinearResampler& r, std::span<const float> block, std::vector<float>& out);

inline std::vector<float> resample_linear(LinearResampler& r, std::span<const float> block) {
    std::vector<float> out;
    resample_linear_into(r, block, out);
    return out;
}

}  // namespace velmora
