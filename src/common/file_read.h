// Reading a whole file, telling apart a file that could not be opened from one that failed while read.
#pragma once

#include <filesystem>
#include <string>

namespace velmora {

struct FileBytes {
    enum class Outcome { Read, OpenFailed, ReadFailed };
    Outcome outcome = Outcome::Read;
    std::string bytes;  // everything, when read
    int error = 0;      // errno of the failed open or read
};

FileBytes read_whole_file(const std::filesystem::path& path);

}  // namespace velmora
