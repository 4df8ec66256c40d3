// Files the release tool writes: every write, sync and close checked, so that a full disk or a failing
// device is an error and never a short file reported as written. Failures throw ReleaseError.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::release {

// The whole content of a file.
std::string read_file(const std::filesystem::path& path);

// Writes all of `bytes` to the open file `fd` (named `path` in messages).
void write_all(int fd, std::string_view bytes, const std::filesystem::path& path);

// Flushes the open file `fd` to the disk and closes it, in every case.
void sync_and_close(int fd, const std::filesystem::path& path);

// Copies everything `in` (named `source` in messages) still holds to `out` (named `dest`).
void copy_contents(int in, const std::filesystem::path& source, int out, const std::filesystem::path& dest);

// Copies the folder `from` with its files, folders and symbolic links (not followed) to `to`, which must
// not exist yet; the modes go along. Every failure names its cause, a full disk as such.
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether a file of any kind is at `path` (a link is not followed).
bool exists_here(const std::filesystem::path& path);

// Makes `folder` and the folders above it that are missing; appends the ones it made, outermost first.
void make_folders(const std::filesystem::path& folder, std::vector<std::filesystem::path>& made);

// Removes the folders make_folders() made, innermost first, as far as they are empty.
void remove_made_folders(const std::vector<std::filesystem::path>& made) noexcept;

// Makes `path`, which must not exist yet (a link there is not followed), with `bytes`, synced.
void write_new_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode);

// Flushes a folder's entries to the disk, so that the names made or moved in it stay after a power cut.
void sync_folder(const std::filesystem::path& folder);

}  // namespace velmora::release
