// The platform's pixels are B, G, R, A; the PNG writer takes R, G, B, A.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cua::screen {

// `height` rows of `width` pixels, rows `bytes_per_row` apart in `bgra`, as a
// tightly packed R, G, B, A buffer (the bytes after each row's pixels dropped).
std::vector<std::uint8_t> pack_bgra_as_rgba(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                                            std::size_t bytes_per_row);

}  // namespace cua::screen
