#include "core/profile_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/files.h"
#include "common/folders.h"
#include "common/log.h"
#include "common/sys_error.h"
#include "platform/secrets.h"

namespace velmora {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "velmora_studio_lib::profiles";

fs::path sibling(const fs::path& path, const char* extension) {
    fs::path p = path;
    p.replace_extension(extension);
    return p;
}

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

// The file text as a store, secrets opened. The description never quotes a text of the file.
Result<ProfileStore> parse_store(std::string_view bytes) {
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
            log::warn(kTarget,
                      "profiles.json: {} des Profils \"{}\" lässt sich nicht öffnen ({}); bleibt leer", field,
                      p.name, plain.error());
            unopened = std::move(value);
            value.clear();
        };
        open_secret(p.source_password, p.unopened_source_password, "source_password");
        open_secret(p.api_key, p.unopened_api_key, "api_key");
    }
    return store;
}

// The stored form of one secret: sealed, or the unopened text kept from the file while it stays empty.
Result<std::string> stored_secret(const std::string& plain, const std::string& unopened) {
    if (plain.empty() && !unopened.empty()) return unopened;
    return secrets::protect(plain);
}

}  // namespace

fs::path profiles_path() {
    fs::path dir = folders::config_dir();
    std::error_code ignored;
    fs::create_directories(dir, ignored);
    return dir / "profiles.json";
}

LoadedProfiles load_profiles() {
    fs::path path = profiles_path();
    FileBytes file = read_whole_file(path);
    if (file.outcome == FileBytes::Outcome::OpenFailed && (file.error == ENOENT || file.error == ENOTDIR))
        return {};

    std::string problem;
    if (file.outcome != FileBytes::Outcome::Read) {
        problem = "nicht lesbar: " + sys_error_text(file.error);
    } else {
        auto store = parse_store(file.bytes);
        if (store) return {std::move(*store), std::nullopt};
        problem = store.error();
    }

    log::warn(kTarget, "profiles.json defekt ({}), wird nach .bak verschoben", problem);
    fs::path bak = sibling(path, "json.bak");
    if (std::rename(path.c_str(), bak.c_str()) == 0 || file.outcome == FileBytes::Outcome::Read) return {};

    // A damaged file that stays in place is replaced by the next save, but a file that merely could not
    // be read may be intact: it must not be overwritten with the empty store.
    std::string why = last_sys_error();
    log::warn(
        kTarget,
        "profiles.json lässt sich nicht nach .bak verschieben ({}); Speichern bis zum Neustart gesperrt",
        why);
    return {{},
            fmt::format("profiles.json ist nicht lesbar und ließ sich nicht nach .bak verschieben ({}); "
                        "Speichern ist bis zum nächsten Start gesperrt, damit die Datei erhalten bleibt",
                        why)};
}

Result<std::string> serialize_profiles(const ProfileStore& store) {
    ProfileStore sealed = store;
    for (auto& p : sealed.profiles) {
        auto password = stored_secret(p.source_password, p.unopened_source_password);
        if (!password) return err(fmt::format("Passwort-Schutz: {}", password.error()));
        auto api_key = stored_secret(p.api_key, p.unopened_api_key);
        if (!api_key) return err(fmt::format("Passwort-Schutz: {}", api_key.error()));
        p.source_password = std::move(*password);
        p.api_key = std::move(*api_key);
    }
    return json::write_pretty(to_json(sealed));
}

Status save_profiles(const ProfileStore& store) {
    fs::path path = profiles_path();
    fs::path tmp = sibling(path, "json.tmp");
    auto text = serialize_profiles(store);
    if (!text) return err(text.error());

    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A temporary file left by an older failed save may carry other permissions.
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
        std::string why = last_sys_error();
        if (fd >= 0) ::close(fd);
        return err(fmt::format("Tmp-Datei erstellen: {}", why));
    }
    std::string_view rest = *text;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::string why = n < 0 ? last_sys_error() : "write returned 0";
            ::close(fd);
            return err(fmt::format("Tmp-Write: {}", why));
        }
        rest.remove_prefix(size_t(n));
    }
    ::fsync(fd);  // a failed flush does not fail the save
    ::close(fd);
    if (std::rename(tmp.c_str(), path.c_str()) != 0)
        return err(fmt::format("Rename zu profiles.json: {}", last_sys_error()));
    return ok_status();
}

}  // namespace velmora
