// Class IDs as texts: 32 hexadecimal digits, two per byte, bytes in the order written.
#pragma once

#include <string_view>

#include "vst3/host/vst3_c_api.h"

namespace velmora::vst3 {

// 0 to 15 for "0"-"9", "a"-"f", "A"-"F"; -1 for any other character.
int hex_digit_value(char c);

bool parse_cid_hex(std::string_view text, v3_tuid out);

}  // namespace velmora::vst3
