// PNG's Paeth predictor, shared by the writer's filter choice and the reader's unfiltering.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace cua::screen {

// The one of a (left), b (up), c (upper left) closest to a + b - c; ties go to a, then b.
inline std::uint8_t paeth_predictor(int a, int b, int c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

}  // namespace cua::screen
