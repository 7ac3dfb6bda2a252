/*
 * Converts BGRA rows to RGBA by swapping the first and third byte of each pixel, leaving row
 * padding behind.
 */
#include "screen/bgra.h"

namespace cua::screen {

namespace {

void bgra_row_to_rgba(const std::uint8_t* in, std::uint8_t* out, std::size_t row_bytes) {
  for (std::size_t i = 0; i < row_bytes; i += 4) {
    // The buffers must not overlap, since this write would destroy the blue byte read below.
    out[i] = in[i + 2];
    out[i + 1] = in[i + 1];
    out[i + 2] = in[i];
    out[i + 3] = in[i + 3];
  }
}

}  // namespace

RgbaImage bgra_to_rgba(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                       std::size_t bytes_per_row) {
  RgbaImage image;
  image.width = width;
  image.height = height;
  // Widened first: a width of 1073741824 times 4 would wrap to zero in 32 bits.
  const std::size_t row_bytes = std::size_t{width} * 4;
  image.pixels.resize(row_bytes * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    bgra_row_to_rgba(bgra + y * bytes_per_row, image.pixels.data() + y * row_bytes, row_bytes);
  }
  return image;
}

}  // namespace cua::screen
