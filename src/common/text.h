// Text helpers shared by every subsystem.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora {

std::string_view trim(std::string_view s);  // ASCII white space at both ends
std::vector<std::string_view> split(std::string_view s, char sep);
std::string ascii_lower(std::string_view s);

// Bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Length of the valid UTF-8 sequence that starts at byte p (1 for ASCII), 0 when it is invalid.
size_t utf8_sequence_length(std::string_view bytes, size_t p);

// Full Unicode lower-casing (context-sensitive: a final capital sigma becomes "ς").
std::string unicode_lower(std::string_view utf8);

// True when the text is empty or every character has the Unicode White_Space property (U+3000, U+00A0
// and the like count, not only ASCII blanks).
bool is_unicode_blank(std::string_view utf8);

// Removes CR and LF, for header values taken from user settings.
std::string strip_crlf(std::string_view s);

// Control characters (C0, DEL and the C1 range U+0080 to U+009F) written as visible escapes: \r, \n
// and \t by name, every other one as \u and four hexadecimal digits; all other bytes are kept.
std::string escape_control_chars(std::string_view s);

}  // namespace velmora
