/*
 * Unpacks the shared states and the preset name from a call and forwards them to the chain preset
 * functions. Saving needs the worker and GUI states, while loading and restoring also need the
 * audio state.
 */
#include "core/preset_command_rows.h"

#include "audio/audio_state.h"
#include "core/arg_records.h"
#include "vst3/discovery/preset_commands.h"

namespace velmora {

namespace {

// A snapshot taken when the command starts: running flag and sample rate are copied, so later
// changes of the audio state do not show in it.
vst3::CaptureInfo capture_of(CommandCall& call) {
    AudioState& audio = *call.states.audio;
    return {is_capture_running(audio), audio.sample_rate.load()};
}

// The reference points into the call's input and is valid as long as the call.
const std::string& preset_name(CommandCall& call) { return call.arg<PresetNameArgs>().name; }

}  // namespace

Result<json::Value> chain_save_preset_command(CommandCall& call) {
    return vst3::chain_save_preset(*call.states.worker, *call.states.gui, preset_name(call));
}
Result<json::Value> chain_load_preset_command(CommandCall& call) {
    return vst3::chain_load_preset(capture_of(call), *call.states.worker, *call.states.gui,
                                   preset_name(call));
}
// Uses no shared state, only the name.
Result<json::Value> chain_delete_preset_command(CommandCall& call) {
    return vst3::chain_delete_preset(preset_name(call));
}
Result<json::Value> chain_auto_save_command(CommandCall& call) {
    return vst3::chain_auto_save(*call.states.worker, *call.states.gui);
}
Result<json::Value> chain_auto_restore_command(CommandCall& call) {
    return vst3::chain_auto_restore(capture_of(call), *call.states.worker, *call.states.gui);
}
Result<json::Value> chain_list_presets_command(CommandCall&) { return vst3::chain_list_presets(); }

}  // namespace velmora
