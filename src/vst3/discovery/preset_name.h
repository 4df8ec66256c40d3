// The file name of a chain preset, made from the name the user gave it.
#pragma once

#include <string>
#include <string_view>

namespace velmora::vst3 {

// Keeps letters and digits in the Unicode sense (Alphabetic, or a numeric category Nd, Nl, No), the space,
// "-" and "_"; every other character (and every invalid UTF-8 sequence) becomes one "_"; then spaces at
// both ends go. The result never holds a path separator, a dot or a NUL, so it cannot leave the preset
// folder whatever the name was.
std::string sanitize_preset_name(std::string_view name);

// The name as a preset stores it: characters of the Unicode White_Space property removed from both ends.
std::string_view trim_preset_name(std::string_view name);

}  // namespace velmora::vst3
