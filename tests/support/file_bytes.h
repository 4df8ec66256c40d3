// Whole files as bytes, for tests that check what a program wrote or hand it a file to read.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::testing {

inline std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Creates the missing folders on the way.
inline void write_all(const std::filesystem::path& p, std::string_view bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// The temporary files of saves of `file` in its folder ("<file>.tmp", "<file>.tmp.XXXXXX"): what a
// failed save must not leave behind.
inline std::vector<std::string> temp_files_of(const std::filesystem::path& file) {
    std::vector<std::string> found;
    const std::string prefix = file.filename().string() + ".tmp";
    for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(prefix)) found.push_back(name);
    }
    return found;
}

}  // namespace velmora::testing
