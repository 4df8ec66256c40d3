// Reading the classes of one plug-in module. This loads and runs plug-in code, so the program calls it
// only inside its probe process (probe_main.cpp), never in its own.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/result.h"
#include "vst3/discovery/plugin_info.h"
#include "vst3/host/vst3_c_api.h"

namespace velmora::vst3 {

// The text of a fixed-size character field of a factory record: up to the first NUL (all `size` bytes
// when there is none), as UTF-8 when it is valid UTF-8, else one character per byte (ISO 8859-1).
std::string fixed_c_string(const char* array, size_t size);

// The 16 class-ID bytes in their stored order, two upper-case hexadecimal digits each.
std::string cid_hex(const v3_tuid id);

// Loads `binary` through the module registry (ModuleEntry after opening), reads the factory's vendor and
// every class of category "Audio Module Class", and unloads it again (factory released, then
// ModuleExit, then the library closed) before it answers. `entry` is the plug-in entry's path text.
Result<std::vector<PluginInfo>> probe_module(const std::string& entry, const std::string& binary);

}  // namespace velmora::vst3
