// profiles.json in the configuration folder: loading at start-up and the atomic save after every change.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.h"
#include "core/profiles.h"

namespace velmora {

// The configuration folder (created when missing, errors ignored: the save then reports them) joined
// with "profiles.json".
std::filesystem::path profiles_path();

struct LoadedProfiles {
    ProfileStore store;
    // Set when the file exists but could neither be read nor moved aside: saving would replace the
    // user's real file with an empty store, so every save is refused with this text until the next start.
    std::optional<std::string> saves_refused;
};

// Never fails. A missing file is an empty store. A damaged or unreadable file is logged (never its
// content), moved to profiles.json.bak and replaced by an empty store.
LoadedProfiles load_profiles();

// Writes the whole store with its secrets protected: into profiles.json.tmp (0600), flushed, then
// renamed over profiles.json, so the file always holds either the previous or the new content.
Status save_profiles(const ProfileStore& store);

// The text written to the file (secrets protected); exposed for tests of the layout.
Result<std::string> serialize_profiles(const ProfileStore& store);

}  // namespace velmora
