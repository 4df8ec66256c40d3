// The commands about single applications' audio: the list of applications with audio, an
// application as an additional source, and the application the main capture leaves out.
#pragma once

#include "core/command_table.h"

namespace velmora {

Result<json::Value> list_audio_apps_command(CommandCall& call);
Result<json::Value> add_app_loopback_source_command(CommandCall& call);
Result<json::Value> get_main_capture_exclude_command(CommandCall& call);
Result<json::Value> set_main_capture_exclude_command(CommandCall& call);
Result<json::Value> clear_main_capture_exclude_command(CommandCall& call);

}  // namespace velmora
