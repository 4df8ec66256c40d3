// What every capture callback does first with a device buffer: make float samples of it and measure
// the left and right peak.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/pulse/device_layer.h"

namespace velmora {

// A new block of 32-bit float samples: floats unchanged, signed 16-bit x gives x / 32768, unsigned
// 16-bit x gives (x - 32768) / 32768. Other formats never reach a capture callback (they are refused
// before a stream is built) and give an empty block.
std::vector<float> to_float_block(const audio_dev::SampleView& view);

struct Peaks {
    float left = 0.0f;
    float right = 0.0f;
};

// Largest magnitudes: one channel gives the same peak twice; two or more channels take the first and
// second sample of each whole frame (further channels and a trailing partial frame are not read).
// A sample that is not a number leaves the maximum as it is.
Peaks block_peaks(std::span<const float> samples, uint16_t channels);

}  // namespace velmora
