// Finishes or undoes what a killed publish left in the releases folder (commit_journal.h). With a
// journal, a commit whose every file already holds its new content is finished (its backups go); any
// other is undone file by file, last first, so the feed and its signature match again and no file of
// the dead publish stays. Then every temporary and backup still there goes, and each folder that held
// nothing else. Runs under the releases lock before the publish reads the feed, so no other publish
// works in the folder meanwhile; says on stderr what it did. Failures throw ReleaseError.
#pragma once

#include <filesystem>

namespace velmora::release {

void recover_releases_folder(const std::filesystem::path& releases);

}  // namespace velmora::release
