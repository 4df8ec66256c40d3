// Files the release tool writes: every write, sync and close checked, so that a full disk or a failing
// device is an error and never a short file reported as written. Failures throw ReleaseError.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::release {

// The whole content of a file.
std::string read_file(const std::filesystem::path& path);

// Writes all of `bytes` to the open file `fd` (named `path` in messages).
void write_all(int fd, std::string_view bytes, const std::filesystem::path& path);

// Flushes the open file `fd` to the disk and closes it, in every case.
void sync_and_close(int fd, const std::filesystem::path& path);

// Makes `path`, which must not exist yet (a link there is not followed), with `bytes`, synced.
void write_new_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// Flushes a folder's entries to the disk, so that the names made or moved in it stay after a power cut.
void sync_folder(const std::filesystem::path& folder);

}  // namespace velmora::release
