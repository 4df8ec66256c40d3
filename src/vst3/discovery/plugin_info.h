// One plug-in class that a scan accepted, as the plug-in list, the settings file and the page see it.
#pragma once

#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace velmora::vst3 {

struct PluginInfo {
    std::string bundle_path;  // the bundle folder, or the single ".vst3" file
    std::string binary_path;  // the module file the scan loaded
    std::string name;
    std::string vendor;  // may be empty
    std::string category;
    std::string cid_hex;  // 32 upper-case hexadecimal digits
    std::string sdk_version;

    bool operator==(const PluginInfo&) const = default;
};

inline constexpr std::string_view kAudioModuleClass = "Audio Module Class";

json::Value to_json(const PluginInfo& info);
json::Value to_json(const std::vector<PluginInfo>& infos);

class RecordReader;
// Reads the elements of the list member `key` of a record as plug-in entries (every key required).
std::vector<PluginInfo> read_plugin_infos(RecordReader& record, std::string_view key);

}  // namespace velmora::vst3
