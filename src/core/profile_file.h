// profiles.json in the configuration folder: loading at start-up and the atomic save after every change.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/unsaved_changes.h"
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

// Applies `changes`, oldest first, to the store that profiles.json holds at this moment and writes the
// result with its secrets protected, all under the lock of the configuration folder: a second running
// copy saving at the same time either sees this save or is seen by it, and neither undoes the other.
// The write goes through a temporary file of this save alone (0600), flushed, then renamed over
// profiles.json, so the file always holds either the previous or the new content. A missing file is
// the empty store; a damaged one is moved to a backup name and `fallback` (this copy's own store, the
// changes already made in it) stands in for it; an unreadable one fails the save (it may be intact).
// A secret that could not be opened stays sealed as it was while the profile leaves it empty; while
// such a secret is kept, no new secret is sealed: a missing key would have to be made anew and a
// foreign one opens not what is kept, so either way no single key would open them all.
// Answers the store as written.
Result<ProfileStore> save_profile_changes(const std::vector<RecordChange<ProfileStore>>& changes,
                                          const ProfileStore& fallback);

// Writes `store` whole, whatever the file holds.
Status save_profiles(const ProfileStore& store);

// The text written to the file (secrets protected); exposed for tests of the layout.
Result<std::string> serialize_profiles(const ProfileStore& store);

}  // namespace velmora
