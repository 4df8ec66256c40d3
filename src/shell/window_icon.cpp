#include "shell/window_icon.h"

#include <algorithm>
#include <cmath>

namespace velmora::shell {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Whether a point lies inside the rounded square that fills the icon.
bool in_rounded_square(double x, double y) {
    const double size = kWindowIconSize, radius = 7.0;
    const double cx = std::clamp(x, radius, size - radius);
    const double cy = std::clamp(y, radius, size - radius);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
}

// Whether a point belongs to the white symbol: a dot in the lower left and two quarter-circle waves
// spreading from it towards the upper right.
bool in_symbol(double x, double y) {
    const double ox = 10.0, oy = 22.0;
    const double dx = x - ox, dy = y - oy;
    const double r = std::sqrt(dx * dx + dy * dy);
    if (r <= 2.8) return true;
    const double angle = std::atan2(-dy, dx);  // 0 = right, pi/2 = up
    if (angle < -0.05 || angle > kPi / 2 + 0.05) return false;
    return std::abs(r - 8.0) <= 1.5 || std::abs(r - 14.0) <= 1.5;
}

}  // namespace

std::vector<uint8_t> draw_window_icon() {
    const int n = kWindowIconSize;
    std::vector<uint8_t> px(static_cast<size_t>(n) * n * 4);
    const int ss = 4;  // 4 x 4 samples per pixel for smooth edges
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            int inside = 0, white = 0;
            for (int sy = 0; sy < ss; ++sy) {
                for (int sx = 0; sx < ss; ++sx) {
                    const double fx = x + (sx + 0.5) / ss, fy = y + (sy + 0.5) / ss;
                    if (!in_rounded_square(fx, fy)) continue;
                    ++inside;
                    if (in_symbol(fx, fy)) ++white;
                }
            }
            // Blue #4f8cff in the upper left to violet #8b5cf6 in the lower right.
            const double t = (x + y) / (2.0 * (n - 1));
            const double br = 0x4f + t * (0x8b - 0x4f), bg = 0x8c + t * (0x5c - 0x8c),
                         bb = 0xff + t * (0xf6 - 0xff);
            const double w = inside ? static_cast<double>(white) / inside : 0.0;
            uint8_t* p = &px[(static_cast<size_t>(y) * n + x) * 4];
            p[0] = static_cast<uint8_t>(std::lround(br + w * (255 - br)));
            p[1] = static_cast<uint8_t>(std::lround(bg + w * (255 - bg)));
            p[2] = static_cast<uint8_t>(std::lround(bb + w * (255 - bb)));
            p[3] = static_cast<uint8_t>(inside * 255 / (ss * ss));
        }
    }
    return px;
}

}  // namespace velmora::shell
