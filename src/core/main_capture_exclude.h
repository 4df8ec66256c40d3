// Which application the main capture leaves out (exclude mode). The setting lives in AudioState,
// in memory only; setting or clearing it ends the running main capture, so that the user starts it
// again under the new setting.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "audio/audio_state.h"
#include "core/result_records.h"

namespace velmora {

MainCaptureExclude read_main_capture_exclude(AudioState& state);

// Both close the plug-in editor windows (`close_editors`) and stop the main capture.
void set_main_capture_exclude(AudioState& state, uint32_t pid, std::string name,
                              const std::function<void()>& close_editors);
void clear_main_capture_exclude(AudioState& state, const std::function<void()>& close_editors);

}  // namespace velmora
