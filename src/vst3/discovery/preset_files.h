// The chain presets in the folder "chain-presets" and the automatic restore file
// chain-auto-restore.json, both in the configuration folder. Nothing stays in memory: every operation
// reads or writes its file. Both kinds of file are replaced through a temporary file and a rename, so a
// write that fails part-way never damages the preset or restore file that was there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "vst3/discovery/chain_preset.h"

namespace velmora::vst3 {

inline constexpr std::string_view kPresetLog = "velmora_studio_lib::vst3::preset";

struct PresetSummary {
    std::string name;  // the stored name, not the file's
    uint64_t created_at = 0;
    uint32_t loaded_slots = 0;  // entries with a bundle path

    bool operator==(const PresetSummary&) const = default;
};

json::Value to_json(const PresetSummary& summary);
json::Value to_json(const std::vector<PresetSummary>& summaries);

// The folder "chain-presets" (created with missing parents; a failure shows at the next file operation).
std::filesystem::path chain_presets_dir();
// chain-auto-restore.json in the configuration folder (the folder is created when missing).
std::filesystem::path auto_restore_path();

// Every readable preset, newest first; equal times keep the folder's order. Unreadable files are skipped.
std::vector<PresetSummary> list_presets();
Result<ChainPreset> load_preset(const std::string& name);
Status save_preset(const ChainPreset& preset);
Status delete_preset(const std::string& name);

// None when the file does not exist.
Result<std::optional<ChainPreset>> read_auto_restore();
Status write_auto_restore(const ChainPreset& preset);

}  // namespace velmora::vst3
