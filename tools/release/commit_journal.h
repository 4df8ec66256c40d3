// What a commit of release files leaves in the releases folder while it runs, so that a later publish
// can finish or undo a commit that was killed half-way:
// - each file's temporary ".NAME.velmora-release-XXXXXX" beside its place, complete and synced before
//   the first move;
// - the backup "<temporary>.old", a second link to the file the commit replaces at that place;
// - the journal ".velmora-release.journal", written and synced before the first move and removed only
//   once every temporary and backup is gone: for every file, in the order of the moves, its place, its
//   temporary, whether it replaces a file, and the SHA-256 of its new content.
// A journal without its closing line was cut off while written, before anything was moved.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::release {

struct JournalEntry {
    std::filesystem::path target;  // relative to the releases folder
    std::filesystem::path temp;    // relative to the releases folder, beside the target
    bool replaces = false;
    std::string sha256;
};

std::filesystem::path journal_file(const std::filesystem::path& releases);

// Writes the journal and makes it and its name durable. Throws ReleaseError.
void write_journal(const std::filesystem::path& releases, const std::vector<JournalEntry>& entries);

// The entries of a complete journal; nothing when there is none or it was cut off. Throws ReleaseError
// when it cannot be read or names files outside the folder.
std::optional<std::vector<JournalEntry>> read_journal(const std::filesystem::path& releases);

// The mkstemp pattern of a temporary for `target`, and the backup name of a temporary.
std::string temp_pattern(const std::filesystem::path& target);
std::filesystem::path backup_of(const std::filesystem::path& temp);

// Whether a file name is that of a temporary or a backup.
bool is_trail_name(std::string_view name);

}  // namespace velmora::release
