// The commands of the effect chain's slots: status, loading and unloading, bypass, dry/wet, and
// the slots' editor windows.
#pragma once

#include "core/command_table.h"

namespace velmora {

Result<json::Value> chain_status_command(CommandCall& call);
Result<json::Value> chain_load_slot_command(CommandCall& call);
Result<json::Value> chain_unload_slot_command(CommandCall& call);
Result<json::Value> chain_set_slot_bypass_command(CommandCall& call);
Result<json::Value> chain_set_slot_wet_command(CommandCall& call);
Result<json::Value> chain_open_slot_gui_command(CommandCall& call);
Result<json::Value> chain_close_slot_gui_command(CommandCall& call);

}  // namespace velmora
