// What the effect chain remembers about installed plug-ins: the user's custom scan folders, the list of
// the last scan and its time. One record for the whole run (Vst3State), stored in vst3-settings.json in
// the configuration folder and saved at every change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/unsaved_changes.h"
#include "vst3/discovery/plugin_info.h"

namespace velmora {

namespace vst3 {

struct Vst3Settings {
    std::vector<std::string> custom_scan_paths;  // walked after the standard folders, in this order
    std::vector<PluginInfo> cached_plugins;      // as the last scan sorted them
    std::optional<uint64_t> last_scan_unix;      // whole seconds since 1970

    bool operator==(const Vst3Settings&) const = default;
};

json::Value to_json(const Vst3Settings& settings);
// The file's text as a record: every known key checked strictly, unknown keys ignored.
Result<Vst3Settings> parse_vst3_settings(std::string_view text);

// The configuration folder (created when missing; a failure shows at the next file operation) joined
// with "vst3-settings.json".
std::filesystem::path vst3_settings_path();

// Never fails: a missing or unreadable file gives the defaults; a damaged one is logged, moved to the
// first free backup name (vst3-settings.json.bak, vst3-settings.json.1.bak, ...) and gives the defaults.
// The temporary file of a save cut off by a kill is removed.
Vst3Settings load_vst3_settings();

// Applies `changes`, oldest first, to the record the file holds at this moment and writes the result,
// under the lock of the configuration folder, so that a second running copy's saves are kept; through a
// temporary file of this save alone (flushed, then renamed over the file). A missing file is the
// defaults; a damaged one is moved to a backup name and `fallback` (this copy's record) stands in for
// it; an unreadable one fails the save. Answers the record as written.
Result<Vst3Settings> save_vst3_changes(const std::vector<RecordChange<Vst3Settings>>& changes,
                                       const Vst3Settings& fallback);

// Writes `settings` whole, whatever the file holds.
Status save_vst3_settings(const Vst3Settings& settings);

}  // namespace vst3

// The shared record of the run. Every access locks it; a change keeps the lock through its save.
struct Vst3State {
    std::mutex mutex;
    vst3::Vst3Settings settings;  // as last loaded or saved, with the changes made since

    // Makes `change` in the record and saves it onto what the file holds now, with every change an
    // earlier failed save left unwritten (save_vst3_changes); the caller holds the lock.
    Status change(RecordChange<vst3::Vst3Settings> change);

  private:
    UnsavedChanges<vst3::Vst3Settings> unsaved_;
};

}  // namespace velmora
