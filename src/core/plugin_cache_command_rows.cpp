/*
 * Forwards the plug-in cache commands to the vst3 functions, handing each the shared Vst3 state.
 */
#include "core/plugin_cache_command_rows.h"

#include "core/arg_records.h"
#include "vst3/discovery/plugin_cache_commands.h"

namespace velmora {

Result<json::Value> get_vst3_settings_command(CommandCall& call) {
    return vst3::get_vst3_settings(*call.states.vst3);
}
Result<json::Value> list_vst3_plugins_command(CommandCall& call) {
    return vst3::list_vst3_plugins(*call.states.vst3);
}
Result<json::Value> set_vst3_settings_command(CommandCall& call) {
    // The row's reader must deliver an UpdateVst3SettingsArgs; only its scan paths are passed on.
    return vst3::set_vst3_settings(*call.states.vst3, call.arg<UpdateVst3SettingsArgs>().custom_scan_paths);
}
Result<json::Value> rescan_vst3_plugins_command(CommandCall& call) {
    return vst3::rescan_vst3_plugins(*call.states.vst3);
}

}  // namespace velmora
