// The CRC-32 of Ogg pages: polynomial 0x04C11DB7, initial value 0, most significant bit first, no
// reflection, no final XOR ("123456789" gives 0x89A1897F).
#pragma once

#include <cstdint>
#include <span>

namespace velmora {

uint32_t ogg_crc32(std::span<const uint8_t> data, uint32_t crc = 0);

}  // namespace velmora
