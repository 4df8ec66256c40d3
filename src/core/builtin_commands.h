// Commands the dispatcher answers itself, from the program's own constants.
#pragma once

#include "core/command_table.h"

namespace velmora {

inline constexpr const char* kProductName = "Velmora Studio";
inline constexpr const char* kVersion = VELMORA_VERSION;
inline constexpr const char* kBuildModeLabel = "release";
inline constexpr const char* kBuildModeLog = "RELEASE";

Result<json::Value> ping_command(CommandCall& call);
Result<json::Value> version_command(CommandCall& call);
Result<json::Value> studio_version_command(CommandCall& call);

}  // namespace velmora
