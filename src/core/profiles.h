// The configuration store: named stream targets (profiles), the profile last used and three
// application settings, with their JSON form and their strict readers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace velmora {

struct StreamProfile {
    std::string name;
    std::string protocol;
    std::string server_url;
    std::string mount;
    std::string source_password;
    uint32_t bitrate = 0;
    std::string station_name;
    std::string genre;
    uint32_t reconnect_delay_secs = 3;
    std::string api_key;
    std::optional<uint32_t> shoutcast_sid;

    // Protected values from the file that this user's key could not open (a file from another account,
    // a lost key). The secret then reads as empty, and the stored text is written back unchanged as
    // long as the secret stays empty, so a missing key never destroys it.
    std::string unopened_source_password;
    std::string unopened_api_key;

    bool operator==(const StreamProfile&) const = default;
};

struct AppSettings {
    std::optional<std::string> last_audio_source;
    std::optional<std::string> recording_dir;
    std::optional<std::string> last_seen_changelog_version;

    bool operator==(const AppSettings&) const = default;
};

struct ProfileStore {
    std::vector<StreamProfile> profiles;
    std::optional<std::string> last_used;
    AppSettings settings;

    bool operator==(const ProfileStore&) const = default;
};

// JSON forms with the secrets as they are held (plain): the command answers.
json::Value to_json(const StreamProfile& p);
json::Value to_json(const AppSettings& s);
json::Value to_json(const ProfileStore& store);

// Strict readers, shared by the file and the command arguments. Secrets are taken as they stand.
// Messages name the fault and, inside the store, where it is ("profiles[2]: missing field `genre`").
Result<StreamProfile> read_stream_profile(const json::Value& v);
Result<AppSettings> read_app_settings(const json::Value& v);
Result<ProfileStore> read_profile_store(const json::Value& v);

// Replaces the first profile whose name matches case-insensitively (full Unicode lower-casing), in its
// place and with the new spelling; appends when none matches. A secret of the replaced profile that
// could not be opened is kept while the new profile leaves that secret empty.
void upsert_profile(std::vector<StreamProfile>& profiles, StreamProfile profile);

// Removes every profile whose name matches case-insensitively; forgets `last_used` when it matches.
void remove_profile(ProfileStore& store, std::string_view name);

// The Music folder (else the home folder, else ".") joined with "Velmora"; computed afresh, not created.
std::filesystem::path default_recording_dir();
// `recording_dir` when set (even empty), else the default.
std::filesystem::path effective_recording_dir(const AppSettings& settings);

}  // namespace velmora
