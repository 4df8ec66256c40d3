// Bodies of the chain preset and automatic restore commands for the command table.
#pragma once

#include "core/command_table.h"

namespace velmora {

Result<json::Value> chain_save_preset_command(CommandCall& call);
Result<json::Value> chain_load_preset_command(CommandCall& call);
Result<json::Value> chain_delete_preset_command(CommandCall& call);
Result<json::Value> chain_auto_save_command(CommandCall& call);
Result<json::Value> chain_auto_restore_command(CommandCall& call);
Result<json::Value> chain_list_presets_command(CommandCall& call);

}  // namespace velmora
