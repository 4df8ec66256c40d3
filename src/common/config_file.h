// Whole-file reading and replacing of the configuration files. Each file keeps its own messages; these
// helpers only say which step failed and the system's text for it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora::config_file {

// The configuration folder (created with missing parents when missing; a failure shows at the next file
// operation) joined with `name`.
std::filesystem::path in_config_dir(std::string_view name);

// The file beside `path` with `extension` in place of its own ("json.tmp", "json.bak").
std::filesystem::path sibling(const std::filesystem::path& path, const char* extension);

enum class ReadOutcome { Read, Missing, Unreadable };

// Reads the whole file into `bytes`. Missing: it (or a folder on the way) does not exist. Unreadable: it
// exists but cannot be opened or read. Unless it was read, `error` holds the system's text.
ReadOutcome read_whole(const std::filesystem::path& path, std::string& bytes, std::string& error);

enum class WriteStep { CreateTemp, Write, Sync, Rename };

struct WriteFailure {
    WriteStep step;
    std::string error;  // the system's text
};

struct ReplaceOptions {
    const char* temp_extension = "json.tmp";
    mode_t mode = 0600;
    // A failed flush to the disk fails the replacement; otherwise it is only a lost guarantee.
    bool sync_required = true;
};

// Writes `text` into the temporary file beside `path` (created or truncated, never through a link, with
// `mode`), flushes it to the disk and renames it over `path` in one step, so `path` always holds either
// its former or the new content. After a failure the temporary file is removed; `path` is untouched.
std::optional<WriteFailure> replace(const std::filesystem::path& path, std::string_view text,
                                    const ReplaceOptions& options = {});

// Removes the temporary file of `replace` that a save cut off by a crash or a kill left beside `path`,
// unless a save (of another process) is writing it at this moment. Only a regular file is removed.
void remove_stale_temp(const std::filesystem::path& path, const char* temp_extension = "json.tmp");

// Moves a damaged file aside under the first name that does not exist yet: "<name>.bak", then
// "<name>.1.bak", "<name>.2.bak", ... (profiles.json.bak, profiles.json.1.bak, ...), so that no later
// damage can overwrite an earlier backup. Answers the backup's path, or the system's text.
Result<std::filesystem::path> move_aside(const std::filesystem::path& path);

}  // namespace velmora::config_file
