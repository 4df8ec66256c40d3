/*
 * Turns the plug-in settings into JSON and back, and loads and saves them as a file. Loading falls
 * back to defaults when the file gives no usable record. Saving does not simply write the record
 * in memory: it reads the file again through current_settings, applies the changes to that record
 * and writes the outcome. Vst3State::change is the way in for the shared record and passes
 * save_vst3_changes on as the saving step.
 */
#include "vst3/discovery/vst3_settings.h"

#include <fmt/format.h>

#include "common/config_file.h"
#include "common/log.h"
#include "common/text.h"
#include "vst3/discovery/record_reader.h"

namespace velmora::vst3 {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kSettingsLog = "velmora_studio_lib::vst3::settings";
}

// The keys must match those in parse_vst3_settings: a file without custom_scan_paths or
// cached_plugins counts as damaged at the next load. For the same reason a new member needs an
// optional getter there, or files saved before it existed would be moved aside.
json::Value to_json(const Vst3Settings& settings) {
    json::Array paths;
    for (const auto& p : settings.custom_scan_paths) paths.push_back(p);
    json::Object o;
    o.set("custom_scan_paths", std::move(paths));
    o.set("cached_plugins", to_json(settings.cached_plugins));
    o.set("last_scan_unix", settings.last_scan_unix);
    return o;
}

Result<Vst3Settings> parse_vst3_settings(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed.value) return err(parsed.error);
    RecordReader record(*parsed.value, "");
    Vst3Settings settings;
    settings.custom_scan_paths = record.texts("custom_scan_paths");
    settings.cached_plugins = read_plugin_infos(record, "cached_plugins");
    settings.last_scan_unix = record.optional_count("last_scan_unix");
    // One check is enough for all reads above, as the reader keeps its first fault. The partly
    // filled settings are dropped with it, so a caller gets a complete record or an error.
    if (!record.ok()) return err(*record.fault());
    return settings;
}

fs::path vst3_settings_path() { return config_file::in_config_dir("vst3-settings.json"); }

Vst3Settings load_vst3_settings() {
    const fs::path path = vst3_settings_path();
    config_file::remove_stale_temp(path);
    std::string bytes, read_error;
    // A missing and an unreadable file both end here with the file left in place; moving aside is
    // kept for content that was read but does not parse.
    if (config_file::read_whole(path, bytes, read_error) != config_file::ReadOutcome::Read) return {};
    auto settings = parse_vst3_settings(bytes);
    if (settings) return std::move(*settings);
    log::warn(kSettingsLog, "vst3-settings.json defekt ({}), wird nach .bak verschoben", settings.error());
    // An earlier backup is never replaced; a failed move leaves the file to the next save.
    if (auto moved = config_file::move_aside(path))
        log::warn(kSettingsLog, "vst3-settings.json liegt jetzt in {}", lossy_utf8(moved->native()));
    return {};
}

namespace {

// Puts the failed step in front of the error text; Lock and Change errors are passed on as they
// are.
std::string save_message(const config_file::WriteFailure& failed) {
    switch (failed.step) {
        case config_file::WriteStep::Lock:
        case config_file::WriteStep::Change:
            return failed.error;
        case config_file::WriteStep::CreateTemp:
            return fmt::format("tmp-File anlegen fehlgeschlagen: {}", failed.error);
        case config_file::WriteStep::Write:
            return fmt::format("schreiben fehlgeschlagen: {}", failed.error);
        case config_file::WriteStep::Sync:
            return fmt::format("sync fehlgeschlagen: {}", failed.error);
        case config_file::WriteStep::Rename:
            break;
    }
    return fmt::format("rename fehlgeschlagen: {}", failed.error);
}

// The record the file holds at the moment of a save (see save_vst3_changes).
Result<Vst3Settings> current_settings(const fs::path& path, const config_file::Current& current,
                                      const Vst3Settings& fallback) {
    switch (current.outcome) {
        // Starts from the defaults, not from `fallback`: members that the changes don't touch are
        // then written with default values.
        case config_file::ReadOutcome::Missing:
            return Vst3Settings{};
        case config_file::ReadOutcome::Unreadable:
            // Stops the save, since writing now would replace content that could not be read.
            return err(fmt::format("lesen fehlgeschlagen: {}", current.error));
        case config_file::ReadOutcome::Read:
            break;
    }
    auto settings = parse_vst3_settings(current.bytes);
    if (settings) return settings;
    log::warn(kSettingsLog, "vst3-settings.json defekt ({}), wird nach .bak verschoben", settings.error());
    if (auto moved = config_file::move_aside(path))
        log::warn(kSettingsLog, "vst3-settings.json liegt jetzt in {}", lossy_utf8(moved->native()));
    // Keeps this copy's folders and plug-in list, where defaults would lose them along with the
    // damaged file.
    return fallback;
}

}  // namespace

Result<Vst3Settings> save_vst3_changes(const std::vector<RecordChange<Vst3Settings>>& changes,
                                       const Vst3Settings& fallback) {
    const fs::path path = vst3_settings_path();
    return save_changes<Vst3Settings>(
        {.path = path,
         .current =
             [&](const config_file::Current& current) { return current_settings(path, current, fallback); },
         .text = [](const Vst3Settings& s) -> Result<std::string> { return json::write_pretty(to_json(s)); },
         .message = save_message},
        changes);
}

Status save_vst3_settings(const Vst3Settings& settings) {
    // The single change overwrites whatever record it is given, but the save still reads the file
    // first: a damaged file is moved aside, and an unreadable one makes this fail too.
    auto saved = save_vst3_changes({[&](Vst3Settings& s) { s = settings; }}, settings);
    if (!saved) return err(saved.error());
    return ok_status();
}

}  // namespace velmora::vst3

namespace velmora {

// Does not lock `mutex` itself; the caller already holds it, and locking a std::mutex twice in one
// thread is undefined behaviour.
Status Vst3State::change(RecordChange<vst3::Vst3Settings> change) {
    return unsaved_.apply(settings, std::move(change), vst3::save_vst3_changes);
}

}  // namespace velmora
