/*
 * Narrows interleaved frames without owning the result: the returned span points into the block or
 * into `scratch` and holds only while that one is unchanged.
 */
#include "audio/channel_select.h"

namespace velmora {

std::span<const float> first_channels(const AudioBlock& block, uint16_t channels,
                                      std::vector<float>& scratch) {
    if (block.channels <= channels || channels == 0) return block.samples;
    const size_t frames = block.frames();
    scratch.resize(frames * channels);
    for (size_t f = 0; f < frames; ++f) {
        // Going from 6 channels to 2, frame 1 is read from sample 6 and stored at scratch[2].
        const float* in = block.samples.data() + f * block.channels;
        for (size_t c = 0; c < channels; ++c) scratch[f * channels + c] = in[c];
    }
    return scratch;
}

}  // namespace velmora
