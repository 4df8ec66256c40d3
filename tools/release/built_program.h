// What the release tool takes from a build's binaries: copies without debug information, the version the
// program was built as and what it was built for, which it carries in its sections ".velmora_version"
// and ".velmora_build" (src/core/main.cpp).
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

// The text of the program's ".velmora_build" section: "shipping" for a build made with the tests off,
// "test" for one that carries test entries.
Result<std::string> built_kind(const std::filesystem::path& program);

}  // namespace velmora::release
