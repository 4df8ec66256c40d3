// What the release tool takes from a build's binaries: copies without debug information, and the version
// the program was built as, which it carries in its section ".velmora_version" (src/core/main.cpp).
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace velmora::release {

// Copies an executable to dest without its debug information and symbol table (strip, from binutils);
// what it needs to run, dynamic symbols included, stays.
Status copy_stripped(const std::filesystem::path& binary, const std::filesystem::path& dest);

// The text of the program's ".velmora_version" section.
Result<std::string> built_version(const std::filesystem::path& program);

}  // namespace velmora::release
