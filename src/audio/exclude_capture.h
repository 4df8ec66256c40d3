// The main capture in exclude mode: the whole system output minus the audio of one application's
// process tree, through a process loopback at 48000 Hz stereo float on a thread "app-loopback-capture".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "audio/audio_device.h"
#include "audio/audio_state.h"
#include "common/result.h"

namespace velmora {

// The excluded pid when a capture of `device_id` runs in exclude mode: an application is excluded
// and the id names an output ("out::..."). Input ids always open their device.
std::optional<uint32_t> exclude_mode_pid(AudioState& state, std::string_view device_id);

// Replaces the running main capture (of either mode) with an exclude-mode capture. The output named
// in the id only labels the answer. On failure the capture that ran before goes on.
Result<AudioDevice> start_exclude_capture(AudioState& state, std::string_view device_id, uint32_t pid);

}  // namespace velmora
