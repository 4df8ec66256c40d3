#include "audio/ogg_crc.h"

#include <array>

namespace velmora {
namespace {

// kTables[0][b]: CRC register after feeding byte b into a zero register; kTables[k][b]: the same
// followed by k zero bytes. With them four bytes are taken per step instead of one.
using Tables = std::array<std::array<uint32_t, 256>, 4>;

constexpr Tables make_tables() {
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i << 24;
        for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : (r << 1);
        t[0][i] = r;
    }
    for (size_t k = 1; k < 4; ++k)
        for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
    return t;
}

constexpr Tables kTables = make_tables();

}  // namespace

uint32_t ogg_crc32(std::span<const uint8_t> data, uint32_t crc) {
    const uint8_t* p = data.data();
    size_t n = data.size();
    for (; n >= 4; n -= 4, p += 4) {
        crc ^= uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
        crc = kTables[3][crc >> 24] ^ kTables[2][(crc >> 16) & 0xFF] ^ kTables[1][(crc >> 8) & 0xFF] ^
              kTables[0][crc & 0xFF];
    }
    for (; n > 0; --n, ++p) crc = (crc << 8) ^ kTables[0][((crc >> 24) ^ *p) & 0xFF];
    return crc;
}

}  // namespace velmora
