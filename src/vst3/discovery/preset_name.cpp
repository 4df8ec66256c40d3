/*
 * Walks preset names as UTF-8 with ICU, either to trim white space at both ends, answering a view
 * into the caller's text, or to build a new string fit for a file name.
 */
#include "vst3/discovery/preset_name.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace velmora::vst3 {

namespace {

bool keeps(UChar32 c) {
    if (c == ' ' || c == '-' || c == '_') return true;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const int8_t type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Length of the white space character that starts at `i`, or 0.
int32_t white_space_at(std::string_view text, int32_t i) {
    const int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past the character and sets c negative for invalid UTF-8, which thus never
    // counts as white space.
    U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
    return c >= 0 && u_isUWhiteSpace(c) ? i - start : 0;
}

}  // namespace

std::string_view trim_preset_name(std::string_view name) {
    while (int32_t n = name.empty() ? 0 : white_space_at(name, 0)) name.remove_prefix(size_t(n));
    while (!name.empty()) {
        // Step back to the start of the last character.
        int32_t start = static_cast<int32_t>(name.size()) - 1;
        while (start > 0 && (uint8_t(name[size_t(start)]) & 0xC0) == 0x80) --start;
        // The character must end exactly at the end of the text. "Mix" plus a no-break space has 5
        // bytes: start is 3, n is 2, and both bytes go.
        const int32_t n = white_space_at(name, start);
        if (n == 0 || size_t(start + n) != name.size()) break;
        name.remove_suffix(size_t(n));
    }
    return name;
}

std::string sanitize_preset_name(std::string_view name) {
    std::string out;
    const auto length = static_cast<int32_t>(name.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(name.data(), i, length, c);
        if (c >= 0 && keeps(c))
            out.append(name.substr(size_t(start), size_t(i - start)));
        else
            out += '_';
    }
    // Only plain spaces can be left to trim, since other white space has already become "_": "Mix"
    // plus a tab gives "Mix_".
    const size_t first = out.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

}  // namespace velmora::vst3
