// The effect chain's files as the user's disk may hold them: chain presets (and the restore file of
// the same layout) and vst3-settings.json. What the readers accept writes back and reads back equal;
// a preset's states decode or fail with a text.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "common/json.h"
#include "fuzz_check.h"
#include "vst3/discovery/chain_preset.h"
#include "vst3/discovery/vst3_settings.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto preset = vst3::parse_chain_preset(text);
    // A wet beyond the float range reads as infinite, which has no JSON form; loading clamps it to 1 and
    // the program writes presets only from its slots, so such a file is never written back.
    const bool finite = preset && std::all_of(preset->slots.begin(), preset->slots.end(),
                                              [](const auto& slot) { return std::isfinite(slot.wet); });
    if (preset && finite) {
        std::string written = json::write_pretty(vst3::to_json(*preset));
        auto again = vst3::parse_chain_preset(written);
        FUZZ_CHECK(again.ok());
        FUZZ_CHECK(json::write_pretty(vst3::to_json(*again)) == written);
        for (const auto& slot : preset->slots) {
            auto state = vst3::decode_state_base64(slot);
            if (state) FUZZ_CHECK(vst3::encode_state_base64(*state) == slot.state_base64);
        }
    }
    if (auto settings = vst3::parse_vst3_settings(text)) {
        std::string written = json::write_pretty(vst3::to_json(*settings));
        auto again = vst3::parse_vst3_settings(written);
        FUZZ_CHECK(again.ok());
        FUZZ_CHECK(json::write_pretty(vst3::to_json(*again)) == written);
    }
    return 0;
}
