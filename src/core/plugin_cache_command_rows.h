// Bodies of the plug-in cache commands for the command table.
#pragma once

#include "core/command_table.h"

namespace velmora {

Result<json::Value> get_vst3_settings_command(CommandCall& call);
Result<json::Value> list_vst3_plugins_command(CommandCall& call);
Result<json::Value> set_vst3_settings_command(CommandCall& call);
Result<json::Value> rescan_vst3_plugins_command(CommandCall& call);

}  // namespace velmora
