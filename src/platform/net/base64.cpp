/*
 * Turns bytes into base64 through OpenSSL and back through a hand-written bit accumulator, which
 * stops at the first fault and returns no partial output.
 */
#include "platform/net/base64.h"

#include <fmt/format.h>
#include <openssl/evp.h>

namespace velmora::net {

std::string base64_encode(std::string_view bytes) {
    // EVP_EncodeBlock ends its output with a NUL, hence the extra byte that the resize drops: 4
    // input bytes give 8 characters, so 9 are allocated.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    out.resize(size_t(n));
    return out;
}

namespace {

// 0..63 for a character of the standard alphabet, -1 for any other.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return err(fmt::format("invalid length {}: not a multiple of 4", text.size()));
    // Any further "=" counts as data and fails in sextet: "A===" is refused at offset 1.
    const size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    const size_t data_chars = text.size() - padding;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t bits = 0;
    int held = 0;
    for (size_t i = 0; i < data_chars; ++i) {
        const int v = sextet(text[i]);
        if (v < 0) return err(fmt::format("invalid byte 0x{:02X} at offset {}", uint8_t(text[i]), i));
        bits = bits << 6 | uint32_t(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out += static_cast<char>((bits >> held) & 0xFF);
        }
    }
    // "QQ==" gives 16 << 6 | 16 = 1040, that is byte 65 and four zero bits; "QR==" leaves a 1
    // there and is refused.
    if ((bits & ((1u << held) - 1)) != 0)
        return err(fmt::format("non-zero unused bits in the last character at offset {}", data_chars - 1));
    return out;
}

}  // namespace velmora::net
