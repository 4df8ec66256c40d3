// The window icon: a white radio-wave symbol on a rounded square shaded from blue to violet.
#pragma once

#include <cstdint>
#include <vector>

namespace velmora::shell {

inline constexpr int kWindowIconSize = 32;

// kWindowIconSize² pixels, 4 bytes each (red, green, blue, alpha), rows from the top.
std::vector<uint8_t> draw_window_icon();

}  // namespace velmora::shell
