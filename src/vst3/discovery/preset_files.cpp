/*
 * Stores chain presets as JSON, one file per preset, and the automatic restore in a file of its
 * own. Saving, loading and deleting derive the file name from the preset name through the same
 * sanitizing and so meet at the same file, while listing walks the folder and shows the name
 * stored inside each file. Listing and reading the automatic restore first clear temporary files
 * that an interrupted save left behind.
 */
#include "vst3/discovery/preset_files.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "common/config_file.h"
#include "common/log.h"
#include "common/sys_error.h"
#include "common/text.h"
#include "vst3/discovery/preset_name.h"
#include "vst3/discovery/record_reader.h"

namespace velmora::vst3 {
namespace fs = std::filesystem;
using config_file::ReadOutcome;

namespace {

// Names that sanitize alike share one file: "A/B" and "A_B" both lead to "A_B.json".
fs::path preset_path(const std::string& name) {
    return chain_presets_dir() / (sanitize_preset_name(name) + ".json");
}

// "<preset>.json.tmp", with or without the unique suffix of one save: what a save cut off by a kill left.
bool is_preset_temp(std::string_view file_name) {
    // For "Mix.json.tmp" the match is at 3, so the name is checked as a temporary file of
    // "Mix.json". A match at 0 means there is no preset name in front, and the file is left alone.
    const size_t at = file_name.rfind(".json.tmp");
    if (at == std::string_view::npos || at == 0) return false;
    return config_file::is_temp_of(std::string(file_name.substr(0, at)) + ".json", file_name);
}

}  // namespace

json::Value to_json(const PresetSummary& summary) {
    json::Object o;
    o.set("name", summary.name);
    o.set("created_at", summary.created_at);
    o.set("loaded_slots", summary.loaded_slots);
    return o;
}

json::Value to_json(const std::vector<PresetSummary>& summaries) { return to_json_list(summaries); }

fs::path chain_presets_dir() {
    fs::path dir = config_file::in_config_dir("chain-presets");
    std::error_code ignored;
    fs::create_directories(dir, ignored);
    return dir;
}

fs::path auto_restore_path() { return config_file::in_config_dir("chain-auto-restore.json"); }

std::vector<PresetSummary> list_presets() {
    std::vector<PresetSummary> found;
    const fs::path dir = chain_presets_dir();
    config_file::remove_stale_temps(dir, is_preset_temp);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return found;
    // Stepping with an error code keeps a folder error from throwing; the presets found until then
    // are still answered.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        // A temporary file such as "Mix.json.tmp" has the extension ".tmp" and is passed over
        // here.
        if (it->path().extension() != ".json") continue;
        std::string bytes, error;
        if (config_file::read_whole(it->path(), bytes, error) != ReadOutcome::Read) continue;
        auto preset = parse_chain_preset(bytes);
        if (!preset) continue;
        // A saved chain also has entries for its empty slots, with no bundle path, so the size of
        // the list would give four even for a chain with one plug-in.
        const auto loaded = std::count_if(preset->slots.begin(), preset->slots.end(),
                                          [](const ChainSlotPreset& s) { return !s.bundle_path.empty(); });
        found.push_back({preset->name, preset->created_at, static_cast<uint32_t>(loaded)});
    }
    std::stable_sort(found.begin(), found.end(), [](const PresetSummary& a, const PresetSummary& b) {
        return a.created_at > b.created_at;
    });
    return found;
}

Result<ChainPreset> load_preset(const std::string& name) {
    std::string bytes, error;
    // A missing file is a failure here, unlike in read_auto_restore, because the caller asked for
    // this one preset.
    if (config_file::read_whole(preset_path(name), bytes, error) != ReadOutcome::Read)
        return err(fmt::format("Preset '{}' nicht gefunden: {}", name, error));
    auto preset = parse_chain_preset(bytes);
    if (!preset) return err(fmt::format("Preset '{}' defekt: {}", name, preset.error()));
    return preset;
}

Status save_preset(const ChainPreset& preset) {
    const std::string stem = sanitize_preset_name(preset.name);
    // A name of spaces only sanitizes to nothing and would give the file ".json", which has no
    // extension for std::filesystem and so would not be listed. A name like "//" passes, as "__".
    if (stem.empty()) return err("Preset-Name darf nicht leer sein");
    const fs::path path = chain_presets_dir() / (stem + ".json");
    const std::string text = json::write_pretty(to_json(preset));
    if (auto failed = config_file::replace(path, text))
        return err(fmt::format("Schreiben nach {}: {}", lossy_utf8(path.native()), failed->error));
    log::info(kPresetLog, "Preset '{}' gespeichert ({} bytes)", preset.name, text.size());
    return ok_status();
}

Status delete_preset(const std::string& name) {
    // A preset that has no file is an error too, so deleting the same name twice fails the second
    // time.
    if (::unlink(preset_path(name).c_str()) != 0)
        return err(fmt::format("Löschen fehlgeschlagen: {}", last_sys_error()));
    log::info(kPresetLog, "Preset '{}' gelöscht", name);
    return ok_status();
}

Result<std::optional<ChainPreset>> read_auto_restore() {
    config_file::remove_stale_temp(auto_restore_path());
    std::string bytes, error;
    switch (config_file::read_whole(auto_restore_path(), bytes, error)) {
        // Nothing saved yet is a normal state: chain_auto_restore then answers an empty list
        // before it even looks at the capture.
        case ReadOutcome::Missing:
            return std::optional<ChainPreset>();
        case ReadOutcome::Unreadable:
            return err(fmt::format("Auto-Restore-Read: {}", error));
        case ReadOutcome::Read:
            break;
    }
    auto preset = parse_chain_preset(bytes);
    if (!preset) return err(fmt::format("Auto-Restore-JSON-Parse: {}", preset.error()));
    return std::optional<ChainPreset>(std::move(*preset));
}

Status write_auto_restore(const ChainPreset& preset) {
    const std::string text = json::write_pretty(to_json(preset));
    if (auto failed = config_file::replace(auto_restore_path(), text)) {
        // The failed step picks the message: a lock failure passes on unchanged, a rename failure
        // gets its own prefix, and the remaining steps are reported as a failed write of the
        // temporary file.
        if (failed->step == config_file::WriteStep::Lock) return err(failed->error);
        if (failed->step == config_file::WriteStep::Rename)
            return err(fmt::format("Auto-Restore-Rename: {}", failed->error));
        return err(fmt::format("Auto-Restore-Tmp-Write: {}", failed->error));
    }
    log::debug(kPresetLog, "Plugin-Chain-Auto-Restore gespeichert ({} bytes)", text.size());
    return ok_status();
}

}  // namespace velmora::vst3
