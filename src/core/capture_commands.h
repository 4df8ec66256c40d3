// The commands that start and stop the main capture and the recording, and get_levels.
#pragma once

#include "core/command_table.h"

namespace velmora {

Result<json::Value> start_capture_command(CommandCall& call);
Result<json::Value> stop_capture_command(CommandCall& call);
Result<json::Value> get_levels_command(CommandCall& call);
Result<json::Value> start_encoder_command(CommandCall& call);
Result<json::Value> stop_encoder_command(CommandCall& call);
Result<json::Value> encoder_status_command(CommandCall& call);

}  // namespace velmora
