// An application as an additional source of the mixer: the audio of one process tree, captured by
// a process loopback on its own thread "app-loopback-capture" and queued like a device source.
#pragma once

#include <cstdint>
#include <string_view>

#include "audio/mixer.h"
#include "common/result.h"

namespace velmora {

// Needs a main capture at 48000 Hz (a process loopback always delivers 48 kHz stereo float).
Result<SourceInfo> add_app_source(MixerState& mixer, uint32_t pid, std::string_view name);

}  // namespace velmora
