// A whole chain on disk: the four slots with each plug-in's identity, bypass, dry/wet share and state.
// The same record is a named preset and the automatic restore file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace velmora::vst3 {

struct ChainSlotPreset {
    std::string bundle_path;  // empty for an empty slot
    std::string cid_hex;
    std::string name;
    std::string vendor;
    bool bypass = false;
    float wet = 0.0f;
    std::string state_base64;  // the component state; empty when there is none

    bool operator==(const ChainSlotPreset&) const = default;
};

struct ChainPreset {
    std::string name;
    uint64_t created_at = 0;             // Unix seconds
    std::vector<ChainSlotPreset> slots;  // slot 0 first; four when written by the program

    bool operator==(const ChainPreset&) const = default;
};

inline constexpr std::string_view kAutoRestoreName = "__auto_restore__";

json::Value to_json(const ChainSlotPreset& slot);
json::Value to_json(const ChainPreset& preset);
// Every key required, kinds strict (`wet` from any number), unknown keys ignored.
Result<ChainPreset> parse_chain_preset(std::string_view text);

std::string encode_state_base64(std::string_view state);
// The bytes of the slot's state; empty for an empty text; "Base64-Decode-Fehler: {}" for anything but
// canonical padded standard Base64.
Result<std::string> decode_state_base64(const ChainSlotPreset& slot);

}  // namespace velmora::vst3
