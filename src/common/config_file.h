// Whole-file reading and replacing of the configuration files. Each file keeps its own messages; these
// helpers only say which step failed and the system's text for it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora::config_file {

// The configuration folder (created with missing parents when missing; a failure shows at the next file
// operation; narrowed to the user alone when others may enter) joined with `name`.
std::filesystem::path in_config_dir(std::string_view name);

// The file beside `path` with `extension` in place of its own ("json.tmp", "json.bak").
std::filesystem::path sibling(const std::filesystem::path& path, const char* extension);

enum class ReadOutcome { Read, Missing, Unreadable };

// Reads the whole file into `bytes`. Missing: it (or a folder on the way) does not exist. Unreadable: it
// exists but cannot be opened or read. Unless it was read, `error` holds the system's text.
ReadOutcome read_whole(const std::filesystem::path& path, std::string& bytes, std::string& error);

enum class WriteStep { Lock, Change, CreateTemp, Write, Sync, Rename };

struct WriteFailure {
    WriteStep step;
    std::string error;  // the system's text; for Lock and Change a whole message of its own
};

struct ReplaceOptions {
    const char* temp_extension = "json.tmp";
    mode_t mode = 0600;
    // A failed flush to the disk fails the replacement; otherwise it is only a lost guarantee.
    bool sync_required = true;
};

// The file as a change finds it under the folder's lock.
struct Current {
    ReadOutcome outcome;
    std::string bytes;  // when read
    std::string error;  // the system's text unless read
};

// Answers the new content, or a message that ends the update with nothing written.
using Change = std::function<Result<std::string>(const Current&)>;

// Reads `path`, hands it to `change` and writes what that answers, all while holding the lock of the
// file's folder, so that another process (a second running copy, a one-shot command) changing a file of
// that folder at the same moment works on the result of this one, or this one on its. The write goes
// into a temporary file of this save alone (the temporary name with a unique suffix, created never
// through a link, with `mode`), flushed to the disk and renamed over `path` in one step: `path` always
// holds either its former or the new content. After a failure the temporary file is removed and `path`
// is untouched. A folder whose file system cannot lock is still written, unlocked; a lock that another
// process keeps for 10 s fails the save (step Lock) with nothing written.
std::optional<WriteFailure> update(const std::filesystem::path& path, const Change& change,
                                   const ReplaceOptions& options = {});

// `update` with a change that replaces the whole content, whatever it was.
std::optional<WriteFailure> replace(const std::filesystem::path& path, std::string_view text,
                                    const ReplaceOptions& options = {});

// True for the temporary files of `update` beside `path` ("<temp>" and "<temp>.XXXXXX" for the
// temporary name "<temp>"), which hold nothing but a save that did not end.
bool is_temp_of(const std::filesystem::path& path, std::string_view file_name,
                const char* temp_extension = "json.tmp");

// Removes the temporary files of `update` that saves cut off by a crash or a kill left beside `path`.
// Nothing is removed while a save of that folder (of any process) runs: then they may be its own.
void remove_stale_temp(const std::filesystem::path& path, const char* temp_extension = "json.tmp");

// The same for every file of `folder` that `is_temp` names (a folder of many stored files); a file whose
// own lock another process holds (a writer of that folder that does not take the folder's) stays too.
void remove_stale_temps(const std::filesystem::path& folder,
                        const std::function<bool(std::string_view file_name)>& is_temp);

// Moves a damaged file aside under the first name that does not exist yet: "<name>.bak", then
// "<name>.1.bak", "<name>.2.bak", ... (profiles.json.bak, profiles.json.1.bak, ...), so that no later
// damage can overwrite an earlier backup. Answers the backup's path, or the system's text.
Result<std::filesystem::path> move_aside(const std::filesystem::path& path);

}  // namespace velmora::config_file
