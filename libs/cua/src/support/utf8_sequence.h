// One well-formed UTF-8 sequence: shared by the validator and the JSON scanner.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cua::support {

// Length (2..4) of the valid sequence at p, whose first byte is not ASCII, or 0
// (overlong forms, surrogates, code points above U+10FFFF, a short or broken
// tail). Reads nothing at or past `end`.
inline std::size_t utf8_sequence(const char* p, const char* end) {
  const auto b = [&](std::ptrdiff_t k) { return static_cast<std::uint8_t>(p[k]); };
  const std::ptrdiff_t left = end - p;
  const std::uint8_t c = b(0);
  const auto cont = [&](std::ptrdiff_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) > 0x9F)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) > 0x8F)) return 0;
    return 4;
  }
  return 0;
}

}  // namespace cua::support
