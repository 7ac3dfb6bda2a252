// The platform's pixels are B, G, R, A; the PNG writer takes R, G, B, A.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cua/screen.h"

namespace cua::screen {

// `height` rows of `width` pixels, rows `bytes_per_row` apart in `bgra`, as one
// tightly packed RGBA image: the frame keeps it, so its model view and quality
// measures never decode the PNG made from it.
RgbaImage bgra_to_rgba(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::size_t bytes_per_row);

}  // namespace cua::screen
