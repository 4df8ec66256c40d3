// The device list and the commands of the mixer's device sources.
#pragma once

#include "core/command_table.h"

namespace velmora {

Result<json::Value> list_audio_devices_command(CommandCall& call);
Result<json::Value> list_audio_sources_command(CommandCall& call);
Result<json::Value> add_audio_source_command(CommandCall& call);
Result<json::Value> remove_audio_source_command(CommandCall& call);
Result<json::Value> set_source_gain_command(CommandCall& call);
Result<json::Value> set_source_muted_command(CommandCall& call);
Result<json::Value> set_source_solo_command(CommandCall& call);

}  // namespace velmora
