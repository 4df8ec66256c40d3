/*
 * Trims, splits, validates, lower-cases and escapes byte strings, without state kept between
 * calls. utf8_sequence_length is the base of the UTF-8 checks: is_valid_utf8 and lossy_utf8 step
 * through the text with it, and unicode_lower repairs its input with lossy_utf8 before ICU sees
 * it. trim and split return views into the caller's buffer, which must outlive them, while the
 * functions that return std::string hand out copies.
 */
#include "common/text.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unicode/utypes.h>

#include <memory>

namespace velmora {

std::string_view trim(std::string_view s) {
    auto ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// Empty pieces are kept and there is always at least one piece: "a,,b" gives "a", "" and "b", and
// an empty input gives one empty view.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        if (p == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, p - start));
        start = p + 1;
    }
}

// Only the bytes A to Z change, so multi-byte UTF-8 characters pass through intact.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

size_t utf8_sequence_length(std::string_view s, size_t p) {
    // Reading past the end yields 0, which is no continuation byte, so a sequence cut off by the
    // end of the text is reported as invalid. The position p itself must lie inside the text,
    // since past the end the 0 would count as ASCII and answer 1.
    auto b = [&](size_t i) { return i < s.size() ? uint8_t(s[i]) : uint8_t(0); };
    auto cont = [&](size_t i) { return (b(i) & 0xC0) == 0x80; };
    uint8_t c = b(p);
    if (c < 0x80) return 1;
    // C0 and C1 could only begin overlong forms of ASCII, so they fall through to 0 like stray
    // continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) return cont(p + 1) ? 2 : 0;
    // A second byte below A0 would encode a character under U+0800 in more bytes than it needs.
    if (c == 0xE0) return (b(p + 1) >= 0xA0 && b(p + 1) <= 0xBF && cont(p + 2)) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return (cont(p + 1) && cont(p + 2)) ? 3 : 0;
    // The limit 9F keeps out the surrogates U+D800 to U+DFFF.
    if (c == 0xED) return (b(p + 1) >= 0x80 && b(p + 1) <= 0x9F && cont(p + 2)) ? 3 : 0;
    if (c == 0xF0) return (b(p + 1) >= 0x90 && b(p + 1) <= 0xBF && cont(p + 2) && cont(p + 3)) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return (cont(p + 1) && cont(p + 2) && cont(p + 3)) ? 4 : 0;
    // The limit 8F ends the range at U+10FFFF, the last code point.
    if (c == 0xF4) return (b(p + 1) >= 0x80 && b(p + 1) <= 0x8F && cont(p + 2) && cont(p + 3)) ? 4 : 0;
    return 0;
}

bool is_valid_utf8(std::string_view s) {
    for (size_t p = 0; p < s.size();) {
        size_t n = utf8_sequence_length(s, p);
        if (n == 0) return false;
        p += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t p = 0; p < s.size();) {
        size_t n = utf8_sequence_length(s, p);
        if (n == 0) {
            // One replacement character stands for the whole broken run: the bytes 61 E2 82 7A
            // become "a", U+FFFD, "z".
            out += "\xEF\xBF\xBD";
            // Skip the maximal invalid prefix: the lead byte and continuation bytes that follow it.
            ++p;
            while (p < s.size() && (uint8_t(s[p]) & 0xC0) == 0x80) ++p;
            continue;
        }
        out.append(s.substr(p, n));
        p += n;
    }
    return out;
}

std::string unicode_lower(std::string_view utf8) {
    std::string input = lossy_utf8(utf8);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), ucasemap_close);
    if (U_FAILURE(status)) return ascii_lower(input);
    // The size is a first guess that spares most texts a second pass; the overflow branch below
    // handles a longer result.
    std::string out(input.size() * 3 + 4, '\0');
    status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), int32_t(out.size()), input.data(),
                                     int32_t(input.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        // On overflow ICU returns the length it needs, so the second call fits exactly. A missing
        // terminator is only a warning to ICU and does not count as a failure.
        out.assign(size_t(n), '\0');
        // ICU functions do nothing when the status they are given already holds an error, so it
        // has to be reset before the retry.
        status = U_ZERO_ERROR;
        n = ucasemap_utf8ToLower(map.get(), out.data(), int32_t(out.size()), input.data(),
                                 int32_t(input.size()), &status);
    }
    if (U_FAILURE(status)) return ascii_lower(input);
    out.resize(size_t(n));
    return out;
}

bool is_unicode_blank(std::string_view utf8) {
    int32_t i = 0, n = int32_t(utf8.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(utf8.data(), i, n, c);
        // U8_NEXT moves i forward and sets c negative for malformed bytes, so invalid text counts
        // as not blank.
        if (c < 0 || !u_isUWhiteSpace(c)) return false;
    }
    return true;
}

std::string strip_crlf(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != '\r' && c != '\n') out += c;
    return out;
}

std::string escape_control_chars(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto escape = [](std::string& out, unsigned code) {
        out += "\\u00";
        out += kHex[code >> 4];
        out += kHex[code & 0xF];
    };
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // Plain char may be signed, and then bytes from 80 upwards would be negative and pass the
        // test for codes below 20.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            escape(out, c);
        } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
                   static_cast<unsigned char>(s[i + 1]) >= 0x80) {
            // U+0080 to U+009F: some terminals act on them as on the C0 controls.
            escape(out, static_cast<unsigned char>(s[++i]));
        } else {
            out += char(c);
        }
    }
    return out;
}

}  // namespace velmora
