// Whole files: reading one, telling apart a file that could not be opened from one that failed while
// read; replacing one's contents so that a crash leaves either the old or the new contents.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora {

struct FileBytes {
    enum class Outcome { Read, OpenFailed, ReadFailed };
    Outcome outcome = Outcome::Read;
    std::string bytes;  // everything, when read
    int error = 0;      // errno of the failed open or read
};

FileBytes read_whole_file(const std::filesystem::path& path);

// Writes `text` to "<file>.tmp" beside the file (created with `mode`), flushes it to the disk and moves
// it over the file in one step; creates the folder when missing. Fails with the system's error text,
// leaving the file as it was.
Status replace_file(const std::filesystem::path& path, std::string_view text, unsigned mode = 0644);

}  // namespace velmora
