// A 5x7 bitmap font for printable ASCII and the bullet (U+2022) that masks
// password fields; other characters draw as '?'.
#pragma once

#include <array>
#include <cstdint>

namespace sim {

// Five columns, bit 0 at the top.
const std::array<std::uint8_t, 5>& glyph(char32_t c);

inline constexpr char32_t kBullet = U'\u2022';

}  // namespace sim
