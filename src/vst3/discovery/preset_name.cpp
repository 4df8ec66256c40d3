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

}  // namespace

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
    const size_t first = out.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

}  // namespace velmora::vst3
