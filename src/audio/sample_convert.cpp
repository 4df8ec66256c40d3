/*
 * Converts whole blocks sample by sample through float_to_i16, writing straight into the caller's
 * buffers.
 */
#include "audio/sample_convert.h"

namespace velmora {

void floats_to_i16(std::span<const float> in, int16_t* out) {
    for (size_t i = 0; i < in.size(); ++i) out[i] = float_to_i16(in[i]);
}

size_t stereo_floats_to_i16(std::span<const float> in, int16_t* left, int16_t* right) {
    // Rounds down: five samples give 2 frames, and in[4] is never read.
    const size_t frames = in.size() / 2;
    for (size_t f = 0; f < frames; ++f) {
        left[f] = float_to_i16(in[2 * f]);
        right[f] = float_to_i16(in[2 * f + 1]);
    }
    return frames;
}

}  // namespace velmora
