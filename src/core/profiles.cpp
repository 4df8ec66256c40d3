/*
 * Turns the configuration store into JSON and back, and edits its list of profiles. Reading a
 * profile or the settings has two stages: a record spec checks the value and fills in defaults,
 * then the typed fields are picked from the resulting object without further checks. A failure
 * travels up as text, and the store reader puts the place in front of it. Both editing functions
 * compare names through the same lower-casing, so they agree on which profiles match.
 */
#include "core/profiles.h"

#include <fmt/format.h>

#include "common/folders.h"
#include "common/text.h"
#include "core/arg_reader.h"

namespace velmora {

namespace {

using args::FieldType;

// The last column is the value used when a member is absent; nullopt makes the member required. A
// profile without "genre" is therefore an error, while one without "reconnect_delay_secs" reads as
// 3, the same default as in the struct. A new field needs a line here as well as in the reader and
// the writer.
const args::RecordSpec& stream_profile_spec() {
    static const args::RecordSpec spec{"StreamProfile",
                                       {
                                           {"name", FieldType::String, std::nullopt},
                                           {"protocol", FieldType::String, std::nullopt},
                                           {"server_url", FieldType::String, std::nullopt},
                                           {"mount", FieldType::String, std::nullopt},
                                           {"source_password", FieldType::String, std::nullopt},
                                           {"bitrate", FieldType::U32, std::nullopt},
                                           {"station_name", FieldType::String, std::nullopt},
                                           {"genre", FieldType::String, std::nullopt},
                                           {"reconnect_delay_secs", FieldType::U32, json::Value(3u)},
                                           {"api_key", FieldType::String, json::Value("")},
                                           {"shoutcast_sid", FieldType::OptU32, json::Value()},
                                       }};
    return spec;
}

const args::RecordSpec& app_settings_spec() {
    static const args::RecordSpec spec{
        "AppSettings",
        {
            {"last_audio_source", FieldType::OptString, json::Value()},
            {"recording_dir", FieldType::OptString, json::Value()},
            {"last_seen_changelog_version", FieldType::OptString, json::Value()},
        }};
    return spec;
}

// The result of find is dereferenced unchecked, so the key must be one that the record's spec
// lists.
const std::string& text(const json::Object& o, std::string_view key) { return o.find(key)->as_string(); }
// The cast would silently drop high bits, so use it only for fields the spec declares as U32.
uint32_t u32(const json::Object& o, std::string_view key) { return uint32_t(o.find(key)->as_uint()); }

// Null becomes unset, but an empty string stays a set value.
std::optional<std::string> opt_text(const json::Value& v) {
    if (v.is_null()) return std::nullopt;
    return v.as_string();
}

std::string lowered(std::string_view name) { return unicode_lower(name); }

}  // namespace

// The two unopened_ texts are left out, so a secret that could not be opened appears here as an
// empty string.
json::Value to_json(const StreamProfile& p) {
    json::Object o;
    o.set("name", p.name);
    o.set("protocol", p.protocol);
    o.set("server_url", p.server_url);
    o.set("mount", p.mount);
    o.set("source_password", p.source_password);
    o.set("bitrate", p.bitrate);
    o.set("station_name", p.station_name);
    o.set("genre", p.genre);
    o.set("reconnect_delay_secs", p.reconnect_delay_secs);
    o.set("api_key", p.api_key);
    o.set("shoutcast_sid", p.shoutcast_sid);
    return o;
}

json::Value to_json(const AppSettings& s) {
    json::Object o;
    o.set("last_audio_source", s.last_audio_source);
    o.set("recording_dir", s.recording_dir);
    o.set("last_seen_changelog_version", s.last_seen_changelog_version);
    return o;
}

json::Value to_json(const ProfileStore& store) {
    json::Array profiles;
    for (const auto& p : store.profiles) profiles.push_back(to_json(p));
    json::Object o;
    o.set("profiles", std::move(profiles));
    o.set("last_used", store.last_used);
    o.set("settings", to_json(store.settings));
    return o;
}

// Leaves the unopened_ fields empty, because the JSON form does not carry them; upsert_profile
// brings them over from the stored profile.
Result<StreamProfile> read_stream_profile(const json::Value& v) {
    auto rec = args::read_record(stream_profile_spec(), v);
    if (!rec) return err(rec.error());
    const json::Object& o = *rec;
    StreamProfile p;
    p.name = text(o, "name");
    p.protocol = text(o, "protocol");
    p.server_url = text(o, "server_url");
    p.mount = text(o, "mount");
    p.source_password = text(o, "source_password");
    p.bitrate = u32(o, "bitrate");
    p.station_name = text(o, "station_name");
    p.genre = text(o, "genre");
    p.reconnect_delay_secs = u32(o, "reconnect_delay_secs");
    p.api_key = text(o, "api_key");
    // An absent member was given the default null by the spec, so the pointer can be used
    // unchecked. Null leaves the field unset, whereas 0 is stored as a set value.
    if (const json::Value* sid = o.find("shoutcast_sid"); !sid->is_null())
        p.shoutcast_sid = uint32_t(sid->as_uint());
    return p;
}

// All three members default to null, so an empty object reads as settings with nothing set.
Result<AppSettings> read_app_settings(const json::Value& v) {
    auto rec = args::read_record(app_settings_spec(), v);
    if (!rec) return err(rec.error());
    AppSettings s;
    s.last_audio_source = opt_text(*rec->find("last_audio_source"));
    s.recording_dir = opt_text(*rec->find("recording_dir"));
    s.last_seen_changelog_version = opt_text(*rec->find("last_seen_changelog_version"));
    return s;
}

// Walks the members by hand instead of through a spec, since the profiles and settings are records
// of their own. The first fault ends the read and the partly filled store is dropped, so a caller
// never gets half a store.
Result<ProfileStore> read_profile_store(const json::Value& v) {
    if (!v.is_object())
        return err(fmt::format("invalid type: {}, expected struct ProfileStore", json::describe(v)));
    ProfileStore store;
    // Members in ascending byte order of their names, like every record reader: the first bad one is
    // the one reported.
    if (const json::Value* last_used = v.get("last_used")) {
        auto read = args::read_field(args::FieldType::OptString, *last_used);
        if (!read) return err(fmt::format("last_used: {}", read.error()));
        store.last_used = opt_text(*read);
    }
    const json::Value* profiles = v.get("profiles");
    if (profiles) {
        if (!profiles->is_array())
            return err(
                fmt::format("profiles: invalid type: {}, expected a sequence", json::describe(*profiles)));
        for (size_t i = 0; i < profiles->as_array().size(); ++i) {
            auto p = read_stream_profile(profiles->as_array()[i]);
            if (!p) return err(fmt::format("profiles[{}]: {}", i, p.error()));
            store.profiles.push_back(std::move(*p));
        }
    }
    // Without this member the settings stay as constructed, with nothing set.
    if (const json::Value* settings = v.get("settings")) {
        auto s = read_app_settings(*settings);
        if (!s) return err(fmt::format("settings: {}", s.error()));
        store.settings = std::move(*s);
    }
    // Checked only after the settings, so a store with bad settings and no profiles reports the
    // settings fault.
    if (!profiles) return err("missing field `profiles`");
    return store;
}

// With "Radio" stored, saving "RADIO" gives the key "radio" for both and replaces the entry in its
// place. The search stops at the first match, so a later duplicate stays untouched. `last_used` is
// not part of the list and keeps its old spelling.
void upsert_profile(std::vector<StreamProfile>& profiles, StreamProfile profile) {
    std::string key = lowered(profile.name);
    for (auto& p : profiles) {
        if (lowered(p.name) == key) {
            // The front end sends back the empty field of a secret it could not be shown.
            if (profile.source_password.empty())
                profile.unopened_source_password = std::move(p.unopened_source_password);
            // Both kept texts must be taken over before the assignment below, which overwrites the
            // stored profile. If the new secret is not empty, the old sealed text is dropped with
            // that profile.
            if (profile.api_key.empty()) profile.unopened_api_key = std::move(p.unopened_api_key);
            p = std::move(profile);
            return;
        }
    }
    profiles.push_back(std::move(profile));
}

// The key is a separate string made first, so `name` may even point at text inside the store that
// the erase destroys.
void remove_profile(ProfileStore& store, std::string_view name) {
    std::string key = lowered(name);
    std::erase_if(store.profiles, [&](const StreamProfile& p) { return lowered(p.name) == key; });
    // Runs even when no profile was erased, so a leftover `last_used` with this name is cleared
    // too.
    if (store.last_used && lowered(*store.last_used) == key) store.last_used.reset();
}

std::filesystem::path default_recording_dir() { return folders::music_dir() / "Velmora"; }

std::filesystem::path effective_recording_dir(const AppSettings& settings) {
    if (settings.recording_dir) return std::filesystem::path(*settings.recording_dir);
    return default_recording_dir();
}

}  // namespace velmora
