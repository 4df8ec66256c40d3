// Writing into the install so that a crash or a power cut leaves the old or the new contents, and never
// through a link someone placed at a temporary name.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace velmora::update {

// Writes all of `text` to fd; answers 0 or the error (EIO for a write that wrote nothing).
int write_all(int fd, std::string_view text);
// Makes the entries made, renamed or removed in a folder durable.
Status sync_folder(const std::filesystem::path& dir);
// Makes every file and folder below dir (and dir itself) durable; links are not followed.
Status sync_tree(const std::filesystem::path& dir);
// Writes `text` into a new file `temp` (whatever was there, a link say, is removed first, never
// followed), makes it durable and renames it over `path`, then makes the rename durable. On failure
// `path` is as it was and `temp` is gone.
Status write_file_durably(const std::filesystem::path& temp, const std::filesystem::path& path,
                          std::string_view text, mode_t mode);

}  // namespace velmora::update
