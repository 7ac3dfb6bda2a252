#include "screen/bgra.h"

namespace cua::screen {

std::vector<std::uint8_t> pack_bgra_as_rgba(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                                            std::size_t bytes_per_row) {
  const std::size_t row = std::size_t{width} * 4;
  std::vector<std::uint8_t> rgba(row * height);
  std::uint8_t* out = rgba.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* in = bgra + y * bytes_per_row;
    for (std::size_t i = 0; i < row; i += 4, out += 4) {
      out[0] = in[i + 2];
      out[1] = in[i + 1];
      out[2] = in[i];
      out[3] = in[i + 3];
    }
  }
  return rgba;
}

}  // namespace cua::screen
