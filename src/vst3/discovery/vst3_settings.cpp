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
    if (!record.ok()) return err(*record.fault());
    return settings;
}

fs::path vst3_settings_path() { return config_file::in_config_dir("vst3-settings.json"); }

Vst3Settings load_vst3_settings() {
    const fs::path path = vst3_settings_path();
    config_file::remove_stale_temp(path);
    std::string bytes, read_error;
    if (config_file::read_whole(path, bytes, read_error) != config_file::ReadOutcome::Read) return {};
    auto settings = parse_vst3_settings(bytes);
    if (settings) return std::move(*settings);
    log::warn(kSettingsLog, "vst3-settings.json defekt ({}), wird nach .bak verschoben", settings.error());
    // An earlier backup is never replaced; a failed move leaves the file to the next save.
    if (auto moved = config_file::move_aside(path))
        log::warn(kSettingsLog, "vst3-settings.json liegt jetzt in {}", lossy_utf8(moved->native()));
    return {};
}

Status save_vst3_settings(const Vst3Settings& settings) {
    const fs::path path = vst3_settings_path();
    const std::string text = json::write_pretty(to_json(settings));
    auto failed = config_file::replace(path, text);
    if (!failed) return ok_status();
    switch (failed->step) {
        case config_file::WriteStep::CreateTemp:
            return err(fmt::format("tmp-File anlegen fehlgeschlagen: {}", failed->error));
        case config_file::WriteStep::Write:
            return err(fmt::format("schreiben fehlgeschlagen: {}", failed->error));
        case config_file::WriteStep::Sync:
            return err(fmt::format("sync fehlgeschlagen: {}", failed->error));
        case config_file::WriteStep::Rename:
            break;
    }
    return err(fmt::format("rename fehlgeschlagen: {}", failed->error));
}

}  // namespace velmora::vst3
