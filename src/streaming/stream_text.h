// Text helpers of the streaming subsystem: settings typed by the user are trimmed of every Unicode
// white space character, and server answers are cut by characters, not bytes.
#pragma once

#include <string>
#include <string_view>

namespace velmora::streaming {

// Removes the characters of the Unicode White_Space property from both ends of UTF-8 text
// (a byte order mark is not white space).
std::string_view trim_white_space(std::string_view text);

// The first n characters (Unicode scalar values) of UTF-8 text, or the whole text when shorter.
std::string take_chars(std::string_view text, size_t n);

// Unicode white space trimmed and Unicode lower-cased: how protocol names are compared.
std::string normalise_protocol(std::string_view protocol);

// The maker's address written into the source requests and title updates.
inline constexpr std::string_view kMakerUrl = "https://velmora.studio";

}  // namespace velmora::streaming
