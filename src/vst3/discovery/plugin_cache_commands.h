// The commands on the plug-in cache: read the settings and the list, change the custom scan folders,
// scan anew. Each change is saved while the Vst3State lock is held; a failed save fails the command with
// the save's message while the change stays in memory.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "vst3/discovery/scanner.h"
#include "vst3/discovery/vst3_settings.h"

namespace velmora::vst3 {

json::Value get_vst3_settings(Vst3State& state);
json::Value list_vst3_plugins(Vst3State& state);
Result<json::Value> set_vst3_settings(Vst3State& state, const std::vector<std::string>& custom_scan_paths);
// Walks with no lock held; only the sorted list and the time are kept, never the errors or the roots.
Result<json::Value> rescan_vst3_plugins(Vst3State& state, const ProbeSettings& probe = {});

}  // namespace velmora::vst3
