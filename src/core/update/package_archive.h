// Full packages: tar archives (zstd-compressed or plain) holding one version folder's files.
#pragma once

#include <filesystem>

#include "common/result.h"

namespace velmora::update {

// Unpacks archive into dest, a folder that must not exist yet. Regular files, folders and symbolic
// links only; names and links are checked by SafeTree. On failure dest is removed again.
Status extract_package(const std::filesystem::path& archive, const std::filesystem::path& dest);

// Writes every file, folder and symbolic link below dir into a new zstd-compressed tar archive, in
// name order, with neutral owners and times, so the same folder gives the same bytes.
Status write_package(const std::filesystem::path& dir, const std::filesystem::path& archive);

}  // namespace velmora::update
