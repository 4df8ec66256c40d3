#include "core/profile_file.h"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "common/config_file.h"
#include "common/log.h"
#include "common/text.h"
#include "platform/secret_key.h"
#include "platform/secrets.h"

namespace velmora {
namespace fs = std::filesystem;

using config_file::ReadOutcome;

namespace {

constexpr std::string_view kTarget = "velmora_studio_lib::profiles";

// A copy with every string value elided. The record readers quote the value they refuse; read from
// this copy their message shows where and what the fault is without a password, URL or name of the file.
json::Value elide_strings(const json::Value& v) {
    switch (v.kind()) {
        case json::Kind::String:
            return json::Value("…");
        case json::Kind::Array: {
            json::Array a;
            for (const auto& e : v.as_array()) a.push_back(elide_strings(e));
            return a;
        }
        case json::Kind::Object: {
            json::Object o;
            for (const auto& [k, e] : v.as_object().members()) o.set(k, elide_strings(e));
            return o;
        }
        default:
            return v;
    }
}

// The file text as a store, secrets opened. The description never quotes a text of the file. A secret
// that cannot be opened is logged when `warn`: at load, not again at every save.
Result<ProfileStore> parse_store(std::string_view bytes, bool warn) {
    auto parsed = json::parse(bytes);
    if (!parsed.value) return err(parsed.error);
    auto store = read_profile_store(*parsed.value);
    if (!store) {
        auto elided = read_profile_store(elide_strings(*parsed.value));
        return err(elided ? std::string("invalid content") : elided.error());
    }
    for (auto& p : store->profiles) {
        auto open_secret = [&](std::string& value, std::string& unopened, std::string_view field) {
            auto plain = secrets::unprotect(value);
            if (plain) {
                value = std::move(*plain);
                return;
            }
            // Most profiles carry an empty API key: no key is needed to know it.
            if (secrets::seals_empty_value(value)) {
                value.clear();
                return;
            }
            if (warn)
                log::warn(kTarget,
                          "profiles.json: {} des Profils \"{}\" lässt sich nicht öffnen ({}); bleibt leer",
                          field, p.name, plain.error());
            unopened = std::move(value);
            value.clear();
        };
        open_secret(p.source_password, p.unopened_source_password, "source_password");
        open_secret(p.api_key, p.unopened_api_key, "api_key");
    }
    return store;
}

// Names of the profiles that keep a secret the key could not open, which the next save writes back as
// it was (see stored_secret).
std::vector<std::string> keeping_unopened(const ProfileStore& store) {
    std::vector<std::string> names;
    for (const auto& p : store.profiles) {
        if ((p.source_password.empty() && !p.unopened_source_password.empty()) ||
            (p.api_key.empty() && !p.unopened_api_key.empty()))
            names.push_back(p.name);
    }
    return names;
}

// The stored form of one secret: sealed, or the unopened text kept from the file while it stays empty.
// `old_sealed` names the profiles whose kept texts a new key would orphan; with the key missing, an
// empty value is then written empty (there is nothing to protect) and a new one fails the save.
Result<std::string> stored_secret(const std::string& plain, const std::string& unopened,
                                  const std::vector<std::string>& old_sealed) {
    if (plain.empty() && !unopened.empty()) return unopened;
    if (old_sealed.empty()) return secrets::protect(plain, /*create_key=*/true);
    if (plain.empty() && secrets::key_missing()) return std::string();
    if (!plain.empty()) {
        std::string names;
        for (const auto& n : old_sealed) names += (names.empty() ? "\"" : ", \"") + n + "\"";
        const std::string key = lossy_utf8(secrets::key_path().native());
        if (secrets::key_missing())
            return err(fmt::format(
                "die Schlüsseldatei {} fehlt, und gespeicherte Passwörter der Profile {} sind mit ihr "
                "verschlossen; ein neuer Schlüssel machte sie unlesbar. Schlüsseldatei zurücklegen oder "
                "diese Profile löschen",
                key, names));
        return err(fmt::format(
            "die Schlüsseldatei {} öffnet die gespeicherten Passwörter der Profile {} nicht; ein mit ihr "
            "verschlossenes neues Passwort ließe sich nie mit demselben Schlüssel öffnen wie jene. Die "
            "Schlüsseldatei, mit der sie verschlossen wurden, zurücklegen oder diese Profile löschen",
            key, names));
    }
    return secrets::protect(plain, /*create_key=*/false);
}

// The store the file holds at the moment of a save (see save_profile_changes).
Result<ProfileStore> current_store(const fs::path& path, const config_file::Current& current,
                                   const ProfileStore& fallback) {
    switch (current.outcome) {
        case ReadOutcome::Missing:
            return ProfileStore{};
        case ReadOutcome::Unreadable:
            return err(fmt::format("profiles.json nicht lesbar: {}", current.error));
        case ReadOutcome::Read:
            break;
    }
    auto store = parse_store(current.bytes, /*warn=*/false);
    if (store) return store;
    log::warn(kTarget, "profiles.json defekt ({}), wird nach .bak verschoben", store.error());
    if (auto moved = config_file::move_aside(path); !moved)
        log::warn(kTarget, "profiles.json lässt sich nicht nach .bak verschieben ({})", moved.error());
    return fallback;
}

std::string save_message(const config_file::WriteFailure& failed) {
    switch (failed.step) {
        case config_file::WriteStep::Lock:
        case config_file::WriteStep::Change:
            return failed.error;
        case config_file::WriteStep::CreateTemp:
            return fmt::format("Tmp-Datei erstellen: {}", failed.error);
        case config_file::WriteStep::Write:
        case config_file::WriteStep::Sync:
            return fmt::format("Tmp-Write: {}", failed.error);
        case config_file::WriteStep::Rename:
            break;
    }
    return fmt::format("Rename zu profiles.json: {}", failed.error);
}

}  // namespace

fs::path profiles_path() { return config_file::in_config_dir("profiles.json"); }

LoadedProfiles load_profiles() {
    fs::path path = profiles_path();
    config_file::remove_stale_temp(path);
    secrets::remove_stale_key_temps();
    std::string bytes, read_error;
    ReadOutcome outcome = config_file::read_whole(path, bytes, read_error);
    if (outcome == ReadOutcome::Missing) return {};

    std::string problem;
    if (outcome == ReadOutcome::Unreadable) {
        problem = "nicht lesbar: " + read_error;
    } else {
        auto store = parse_store(bytes, /*warn=*/true);
        if (store) return {std::move(*store), std::nullopt, std::nullopt};
        problem = store.error();
    }

    log::warn(kTarget, "profiles.json defekt ({}), wird nach .bak verschoben", problem);
    auto moved = config_file::move_aside(path);
    if (moved) return {{}, DamagedProfiles{problem, *moved}, std::nullopt};
    LoadedProfiles damaged{{}, DamagedProfiles{problem, std::nullopt}, std::nullopt};
    if (outcome == ReadOutcome::Read) return damaged;

    // A damaged file that stays in place is replaced by the next save, but a file that merely could not
    // be read may be intact: it must not be overwritten with the empty store.
    log::warn(
        kTarget,
        "profiles.json lässt sich nicht nach .bak verschieben ({}); Speichern bis zum Neustart gesperrt",
        moved.error());
    damaged.saves_refused = fmt::format(
        "profiles.json ist nicht lesbar und ließ sich nicht nach .bak verschieben ({}); "
        "Speichern ist bis zum nächsten Start gesperrt, damit die Datei erhalten bleibt",
        moved.error());
    return damaged;
}

Result<std::string> serialize_profiles(const ProfileStore& store) {
    ProfileStore sealed = store;
    const std::vector<std::string> old_sealed = keeping_unopened(store);
    for (auto& p : sealed.profiles) {
        auto password = stored_secret(p.source_password, p.unopened_source_password, old_sealed);
        if (!password) return err(fmt::format("Passwort-Schutz: {}", password.error()));
        auto api_key = stored_secret(p.api_key, p.unopened_api_key, old_sealed);
        if (!api_key) return err(fmt::format("Passwort-Schutz: {}", api_key.error()));
        p.source_password = std::move(*password);
        p.api_key = std::move(*api_key);
    }
    return json::write_pretty(to_json(sealed));
}

Result<ProfileStore> save_profile_changes(const std::vector<RecordChange<ProfileStore>>& changes,
                                          const ProfileStore& fallback) {
    const fs::path path = profiles_path();
    return save_changes<ProfileStore>(
        {.path = path,
         .current =
             [&](const config_file::Current& current) { return current_store(path, current, fallback); },
         .text = serialize_profiles,
         .message = save_message,
         // A failed flush does not fail the save.
         .options = {.sync_required = false}},
        changes);
}

Status save_profiles(const ProfileStore& store) {
    auto saved = save_profile_changes({[&](ProfileStore& s) { s = store; }}, store);
    if (!saved) return err(saved.error());
    return ok_status();
}

}  // namespace velmora
