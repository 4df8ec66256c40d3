/*
 * Backs the update commands with UpdateService and turns its results into JSON or error texts. The
 * check command reports each outcome, failures included, as a status value, while the apply
 * command returns failures as errors. Both open a fresh service per call, so no state is carried
 * from a check to a later apply.
 */
#include "core/update_commands.h"

#include <algorithm>
#include <cctype>

#include "common/log.h"
#include "core/builtin_commands.h"

namespace velmora {

namespace {

constexpr std::string_view kUpdateLog = "velmora_studio_lib::update";

UpdateStatus status(std::string name) {
    UpdateStatus s;
    s.status = std::move(name);
    s.current_version = kVersion;
    return s;
}

// Texts of a missing feed or an unreachable server.
bool means_no_feed(std::string text) {
    // The phrases below are lower case, so the text is lowered first: "Could not connect" then
    // matches. The unsigned char parameter matters because tolower is undefined for negative
    // values, which UTF-8 bytes can be.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* phrase : {"404", "not found", "could not connect", "failed to fetch"})
        if (text.find(phrase) != std::string::npos) return true;
    return false;
}

}  // namespace

UpdateStatus status_for_check_error(const std::string& error) {
    UpdateStatus s = status(means_no_feed(error) ? "no_feed" : "error");
    s.error = error;
    return s;
}

Result<json::Value> check_update_command(CommandCall&) {
    auto service = update::UpdateService::open(update::update_settings());
    if (!service) {
        log::warn(kUpdateLog, "UpdateManager init fehlgeschlagen: {}", service.error());
        // Whatever made open fail, the status is the same; only the error field tells the causes
        // apart.
        UpdateStatus s = status("dev_mode");
        s.error = service.error();
        return to_json(s);
    }
    auto found = service->check();
    // Must come before the general error branch, which would report a busy install as "no_feed" or
    // "error".
    if (!found && update::is_install_busy(found.error())) {
        // Not the feed's fault: the next check tries again.
        UpdateStatus s = status("busy");
        s.error = found.error();
        return to_json(s);
    }
    if (!found) {
        UpdateStatus s = status_for_check_error(found.error());
        if (s.status == "no_feed")
            log::info(kUpdateLog, "Update-Feed noch nicht verfuegbar: {}", found.error());
        else
            log::error(kUpdateLog, "check_for_updates fehlgeschlagen: {}", found.error());
        return to_json(s);
    }
    // Two layers: found itself holds success or error, *found a release or nothing.
    if (!*found) return to_json(status("up_to_date"));
    UpdateStatus s = status("update_available");
    s.available_version = (*found)->version;
    if (!(*found)->notes.empty()) s.release_notes = (*found)->notes;
    return to_json(s);
}

Result<json::Value> apply_update_command(CommandCall&) {
    auto service = update::UpdateService::open(update::update_settings());
    if (!service) return err("UpdateManager init: " + service.error());
    auto found = service->check();
    if (!found) return err("Check fehlgeschlagen: " + found.error());
    if (!*found) return err("Kein Update verfuegbar");
    // Refers into found, which has to outlive the download and the restart.
    const update::Release& release = **found;
    log::info(kUpdateLog, "Lade Update runter: {} -> {}", kVersion, release.version);
    // Download and restart must use the same service object, as it keeps the installation lock
    // between the two calls.
    if (auto downloaded = service->download(release); !downloaded)
        return err("Download fehlgeschlagen: " + downloaded.error());
    log::info(kUpdateLog, "Update geladen, starte neu");
    auto applied = service->apply_and_restart(release);
    // Reached only on failure, because a successful restart ends the process; hence no test of
    // applied.
    return err("Apply fehlgeschlagen: " + applied.error());
}

Result<json::Value> update_source_url_command(CommandCall&) {
    return json::Value(update::update_settings().source_url);
}

update::StartupHooks startup_hooks() {
    // Filled by position: first installation, then update. Both hooks have the same type, so
    // swapping them would still compile.
    return {
        [](const std::string&) { log::info(log::kApp, "Velmora Studio: First-Run nach Installation"); },
        [](const std::string&) { log::info(log::kApp, "Velmora Studio: Neustart nach Update"); },
    };
}

}  // namespace velmora
