// Reduces wider frames to the encoder's channel count.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/audio_block.h"

namespace velmora {

// The block's samples as frames of `channels`: unchanged when the block has no more channels than
// that; otherwise the first `channels` samples of every frame, gathered into `scratch`. Reading a
// 6-channel block as stereo frames would garble it, so the extra channels are left out instead.
std::span<const float> first_channels(const AudioBlock& block, uint16_t channels,
                                      std::vector<float>& scratch);

}  // namespace velmora
