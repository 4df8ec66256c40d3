/*
 * Trims and cuts UTF-8 text by whole characters. Both jobs step forward by the length that a lead
 * byte tells; trimming also decodes the character at each end to test it, and finds the last one
 * by walking back over continuation bytes.
 */
#include "streaming/stream_text.h"

#include <cstdint>
#include <optional>

#include "common/text.h"

namespace velmora::streaming {

namespace {

bool is_white_space(uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

size_t lead_length(uint8_t b) {
    if (b < 0x80) return 1;
    if ((b & 0xE0) == 0xC0) return 2;
    if ((b & 0xF0) == 0xE0) return 3;
    if ((b & 0xF8) == 0xF0) return 4;
    return 1;  // stray byte: counts as one character of its own
}

uint32_t decode_at(std::string_view s, size_t p, size_t len) {
    if (len == 1 || p + len > s.size()) return uint8_t(s[p]);
    // Keeps the payload bits of the lead byte: for E3 80 80 the mask is 0xFF >> 4 = 0x0F, which
    // leaves 3, and two shifts by six bits give 0x3000.
    uint32_t c = uint8_t(s[p]) & (0xFF >> (len + 1));
    for (size_t i = 1; i < len; ++i) c = (c << 6) | (uint8_t(s[p + i]) & 0x3F);
    return c;
}

// Start of the character that ends at `end` (exclusive).
size_t previous_start(std::string_view s, size_t end) {
    // Needs end > 0. Steps back over at most three continuation bytes, the longest tail a UTF-8
    // character has.
    size_t p = end - 1;
    while (p > 0 && end - p < 4 && (uint8_t(s[p]) & 0xC0) == 0x80) --p;
    return p;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
    while (!s.empty()) {
        size_t len = lead_length(uint8_t(s[0]));
        if (len > s.size() || !is_white_space(decode_at(s, 0, len))) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        size_t start = previous_start(s, s.size());
        if (!is_white_space(decode_at(s, start, s.size() - start))) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

std::string take_chars(std::string_view s, size_t n) {
    size_t p = 0;
    // For "aéb" and n = 2, p goes 0, 1, 3: three bytes hold the two characters.
    for (size_t count = 0; count < n && p < s.size(); ++count) p += lead_length(uint8_t(s[p]));
    return std::string(s.substr(0, std::min(p, s.size())));
}

std::string normalise_protocol(std::string_view protocol) {
    return unicode_lower(trim_white_space(protocol));
}

}  // namespace velmora::streaming
