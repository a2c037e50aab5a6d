/*
 * Draws the icon at compile time into a constant array and hands out a view of it.
 */
#include "app/window_icon.hpp"

#include <array>

namespace tolvaranix::app {

namespace {

constexpr std::uint32_t kSide = 32;

constexpr std::array<std::uint8_t, kSide * kSide * 4> draw_icon() {
    constexpr std::array<std::uint8_t, 4> background = {0x10, 0xB9, 0x81, 0xFF};
    constexpr std::array<std::uint8_t, 4> mark = {0xEC, 0xFD, 0xF5, 0xFF};
    // The bounds are 12 and 20, the upper one excluded, so the mark covers 8 × 8 pixels.
    constexpr std::uint32_t lo = kSide * 3 / 8;
    constexpr std::uint32_t hi = kSide * 5 / 8;
    std::array<std::uint8_t, kSide * kSide * 4> pixels{};
    for (std::uint32_t y = 0; y < kSide; ++y) {
        for (std::uint32_t x = 0; x < kSide; ++x) {
            const auto& colour = (x >= lo && x < hi && y >= lo && y < hi) ? mark : background;
            for (std::uint32_t c = 0; c < 4; ++c) pixels[(y * kSide + x) * 4 + c] = colour[c];
        }
    }
    return pixels;
}

constexpr auto kIconPixels = draw_icon();

}  // namespace

// The returned span owns nothing; it points at static data, so copies stay valid until the program
// ends.
IconImage default_window_icon() { return IconImage{kIconPixels, kSide, kSide}; }

}  // namespace tolvaranix::app
