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

// A stored file that could not be used at start-up. The page shows it: otherwise every profile would
// seem gone without a word.
struct DamagedProfiles {
    std::string problem;                            // the reader's or the system's description
    std::optional<std::filesystem::path> moved_to;  // the backup; unset when the file could not be moved

    bool operator==(const DamagedProfiles&) const = default;
};

struct LoadedProfiles {
    ProfileStore store;
    std::optional<DamagedProfiles> damaged;
    // Set when the file exists but could neither be read nor moved aside: saving would replace the
    // user's real file with an empty store, so every save is refused with this text until the next start.
    std::optional<std::string> saves_refused;
};

// Never fails. A missing file is an empty store. A damaged or unreadable file is logged (never its
// content), moved to the first free backup name (profiles.json.bak, profiles.json.1.bak, ...) and
// replaced by an empty store. The temporary file of a save cut off by a kill is removed.
LoadedProfiles load_profiles();

// Writes the whole store with its secrets protected: into profiles.json.tmp (0600), flushed, then
// renamed over profiles.json, so the file always holds either the previous or the new content. A
// secret that could not be opened at load stays sealed as it was while the profile leaves it empty;
// while such a secret is kept, a missing key is not made anew (it would leave them sealed with a key
// that is gone): a new secret then fails the save, an empty one is written empty.
Status save_profiles(const ProfileStore& store);

// The text written to the file (secrets protected); exposed for tests of the layout.
Result<std::string> serialize_profiles(const ProfileStore& store);

}  // namespace velmora
