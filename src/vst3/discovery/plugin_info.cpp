/*
 * Turns accepted plug-in classes into JSON and back, with the same seven keys in both directions,
 * so a key renamed on one side breaks the reading of what the other side wrote.
 */
#include "vst3/discovery/plugin_info.h"

#include "vst3/discovery/record_reader.h"

namespace velmora::vst3 {

json::Value to_json(const PluginInfo& info) {
    json::Object o;
    o.set("bundle_path", info.bundle_path);
    o.set("binary_path", info.binary_path);
    o.set("name", info.name);
    o.set("vendor", info.vendor);
    o.set("category", info.category);
    o.set("cid_hex", info.cid_hex);
    o.set("sdk_version", info.sdk_version);
    return o;
}

json::Value to_json(const std::vector<PluginInfo>& infos) { return to_json_list(infos); }

std::vector<PluginInfo> read_plugin_infos(RecordReader& record, std::string_view key) {
    std::vector<PluginInfo> out;
    const json::Array& items = record.list(key);
    for (size_t i = 0; i < items.size() && record.ok(); ++i) {
        RecordReader entry(items[i], element_place(key, i));
        PluginInfo info;
        info.bundle_path = entry.text("bundle_path");
        info.binary_path = entry.text("binary_path");
        info.name = entry.text("name");
        info.vendor = entry.text("vendor");
        info.category = entry.text("category");
        info.cid_hex = entry.text("cid_hex");
        info.sdk_version = entry.text("sdk_version");
        // One bad entry voids the whole list. Its fault passes to the outer record, so the caller
        // gets an empty vector and must ask record.ok() to tell this from a list that really is
        // empty.
        if (!entry.ok()) {
            record.fail(*entry.fault());
            return {};
        }
        out.push_back(std::move(info));
    }
    return out;
}

}  // namespace velmora::vst3
