// Base64 with the standard alphabet and "=" padding.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora::net {

std::string base64_encode(std::string_view bytes);

// Strict: only the canonical encoding is accepted (length a multiple of 4, "=" only as the final padding,
// unused bits of the last character zero, no white space). The fault names the offending position.
Result<std::string> base64_decode(std::string_view text);

}  // namespace velmora::net
