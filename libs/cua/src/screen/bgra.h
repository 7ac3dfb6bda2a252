// The platform's pixels are B, G, R, A; the PNG writer takes R, G, B, A.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "cua/errors.h"
#include "cua/screen.h"

namespace cua::screen {

// `height` rows of `width` pixels, rows `bytes_per_row` apart in `bgra`, as an
// RGBA PNG. Each row is converted on its way into the writer, so no second
// whole-image buffer is made (a fresh one costs a page fault per 4 KiB).
std::expected<std::vector<std::uint8_t>, ScreenError> encode_bgra_png(const std::uint8_t* bgra, std::uint32_t width,
                                                                      std::uint32_t height,
                                                                      std::size_t bytes_per_row);

// The same rows as one tightly packed RGBA image.
RgbaImage bgra_to_rgba(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::size_t bytes_per_row);

}  // namespace cua::screen
