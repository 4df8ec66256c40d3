// Float samples to 16-bit PCM for the encoders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora {

// Limits to -1..1, scales by 32767 and truncates toward zero; NaN gives 0. So 1.0 -> 32767 and
// -1.0 -> -32767 (the scale is symmetric, -32768 is never produced).
// Written without branches so that the loops below vectorise.
inline int16_t float_to_i16(float x) {
    x = x == x ? x : 0.0f;
    x = x < -1.0f ? -1.0f : x;
    x = x > 1.0f ? 1.0f : x;
    return static_cast<int16_t>(x * 32767.0f);
}

// out must hold in.size() samples.
void floats_to_i16(std::span<const float> in, int16_t* out);

// Splits interleaved stereo frames into a left and a right buffer of 16-bit samples; a trailing partial
// frame is ignored. Answers the frame count; left and right must hold in.size() / 2 samples each.
size_t stereo_floats_to_i16(std::span<const float> in, int16_t* left, int16_t* right);

}  // namespace velmora
