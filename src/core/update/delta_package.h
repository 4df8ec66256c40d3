// Delta packages: one version folder described against another, file by file.
//
// A plain tar archive whose first entry, "delta.json", lists the new folder in order:
//   {"from":"1.0.0","to":"1.0.1","entries":[
//     {"path":"bin","type":"dir"},
//     {"path":"bin/velmora-studio","type":"file","mode":493,"size":123,"sha256":"<hex>",
//      "base":"bin/velmora-studio","data":"data/1"},
//     {"path":"lib/libx.so","type":"symlink","target":"libx.so.1"}]}
// A file's data entry is one zstd frame made with the old file `base` as its prefix (a patch; without
// "base" a plainly compressed file). Every rebuilt file must match its size and SHA-256.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace velmora::update {

// Rebuilds the new version into dest (must not exist) from the installed folder old_dir and the delta.
// On failure dest is removed again.
Status apply_delta(const std::filesystem::path& delta, const std::filesystem::path& old_dir,
                   const std::filesystem::path& dest);

// Writes the delta that turns old_dir into new_dir.
Status write_delta(const std::filesystem::path& old_dir, const std::string& from_version,
                   const std::filesystem::path& new_dir, const std::string& to_version,
                   const std::filesystem::path& delta);

}  // namespace velmora::update
