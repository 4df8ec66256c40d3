/*
 * Turns a class ID text into its bytes, two digits at a time, high digit first.
 */
#include "vst3/bridge/class_id.h"

namespace velmora::vst3 {

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// When a bad digit ends the loop, the bytes before it are already written to out.
bool parse_cid_hex(std::string_view text, v3_tuid out) {
    if (text.size() != 2 * sizeof(v3_tuid)) return false;
    for (size_t i = 0; i < sizeof(v3_tuid); ++i) {
        const int high = hex_digit_value(text[2 * i]);
        const int low = hex_digit_value(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        // "A3" gives 10 << 4 | 3 = 163.
        out[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

}  // namespace velmora::vst3
