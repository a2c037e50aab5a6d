// The default window icon: 32 × 32 RGBA, rows top to bottom, constant data.
// The same drawing as the page's product icon (tools/make_icon.py): an opaque
// #10B981 square with a light square mark at its centre.
#pragma once

#include <cstdint>
#include <span>

namespace tolvaranix::app {

struct IconImage {
    std::span<const std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

IconImage default_window_icon();

}  // namespace tolvaranix::app
