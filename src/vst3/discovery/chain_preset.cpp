/*
 * Converts chain presets to JSON and back, and plug-in state to and from Base64. Parsing collects
 * faults in RecordReader objects instead of checking after every field. The state text is not
 * decoded while parsing, so bad Base64 shows up only in decode_state_base64.
 */
#include "vst3/discovery/chain_preset.h"

#include <fmt/format.h>

#include "platform/net/base64.h"
#include "vst3/discovery/record_reader.h"

namespace velmora::vst3 {

json::Value to_json(const ChainSlotPreset& slot) {
    json::Object o;
    o.set("bundle_path", slot.bundle_path);
    o.set("cid_hex", slot.cid_hex);
    o.set("name", slot.name);
    o.set("vendor", slot.vendor);
    o.set("bypass", slot.bypass);
    // Marked as single precision: widened to double, 0.7f would read 0.699999988.
    o.set("wet", json::F32{slot.wet});
    o.set("state_base64", slot.state_base64);
    return o;
}

json::Value to_json(const ChainPreset& preset) {
    json::Object o;
    o.set("name", preset.name);
    o.set("created_at", preset.created_at);
    o.set("slots", to_json_list(preset.slots));
    return o;
}

Result<ChainPreset> parse_chain_preset(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed.value) return err(parsed.error);
    RecordReader record(*parsed.value, "");
    ChainPreset preset;
    preset.name = record.text("name");
    preset.created_at = record.count("created_at");
    const json::Array& slots = record.list("slots");
    // Stops after the first faulty slot. The number of slots is not checked, so callers cannot
    // count on four.
    for (size_t i = 0; i < slots.size() && record.ok(); ++i) {
        RecordReader entry(slots[i], element_place("slots", i));
        ChainSlotPreset slot;
        slot.bundle_path = entry.text("bundle_path");
        slot.cid_hex = entry.text("cid_hex");
        slot.name = entry.text("name");
        slot.vendor = entry.text("vendor");
        slot.bypass = entry.flag("bypass");
        slot.wet = static_cast<float>(entry.number("wet"));
        slot.state_base64 = entry.text("state_base64");
        // Each entry has its own reader, so its fault must be handed to the outer one; that ends
        // the loop and makes the check below fail. The partly filled slot pushed next is dropped
        // with the whole preset.
        if (!entry.ok()) record.fail(*entry.fault());
        preset.slots.push_back(std::move(slot));
    }
    if (!record.ok()) return err(*record.fault());
    return preset;
}

std::string encode_state_base64(std::string_view state) { return net::base64_encode(state); }

Result<std::string> decode_state_base64(const ChainSlotPreset& slot) {
    auto bytes = net::base64_decode(slot.state_base64);
    if (!bytes) return err(fmt::format("Base64-Decode-Fehler: {}", bytes.error()));
    return std::move(*bytes);
}

}  // namespace velmora::vst3
