// Log target of the encoder records.
#pragma once

#include <string_view>

namespace velmora {

inline constexpr std::string_view kEncoderLog = "velmora_studio_lib::encoder";

}  // namespace velmora
