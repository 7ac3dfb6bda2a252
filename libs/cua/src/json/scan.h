// A strict, non-allocating JSON scanner: finds where each value ends while
// checking the full grammar (strings with their escapes and UTF-8, numbers,
// literals, nesting limit). Records are read as raw slices of their members,
// so the scanner never builds a tree.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "cua/json.h"

namespace cua::json::scan {

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct Cursor {
  const char* p;
  const char* end;
  std::string error;  // set on the first failure

  void skip_space() {
    while (p < end && is_space(*p)) ++p;
  }
  [[nodiscard]] bool at_end() const { return p >= end; }
  [[nodiscard]] char peek() const { return p < end ? *p : '\0'; }
  bool fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }
};

// One element of a compact integer array, "d,", "dd," or "ddd,", read from
// four bytes at p (which must all be readable) without branching on the digit
// count: PNG bytes in an array are random, and per-digit branches mispredict.
struct SmallInt {
  std::uint32_t length;  // digits, 1..3
  std::uint32_t value;
  bool ok;               // plain integer (no leading zero) followed by ','
};

inline SmallInt small_int_then_comma(const char* p) {
  std::uint32_t word;
  std::memcpy(&word, p, 4);
  const std::uint32_t x = word ^ 0x30303030u;  // digit bytes become 0..9
  // High bit of each byte that is not a digit; carries only pollute bytes
  // above the first non-digit, which we do not look at.
  const std::uint64_t non_digit = ((x + 0x76767676u) | x) & 0x80808080u;
  const auto length = static_cast<std::uint32_t>(__builtin_ctzll(non_digit | (1ull << 39)) >> 3);
  // Right-align the digits in the top three bytes: hundreds, tens, ones.
  const auto digits = static_cast<std::uint32_t>((static_cast<std::uint64_t>(x) << (32 - 8 * length)) & 0xFFFFFFFFu);
  const std::uint32_t value = ((digits >> 8) & 0xFF) * 100 + ((digits >> 16) & 0xFF) * 10 + (digits >> 24);
  const bool leading_zero = length > 1 && (x & 0xFF) == 0;
  const bool ok = length - 1 < 3 && !leading_zero && p[length] == ',';
  return {length, value, ok};
}

// Byte classes of 64 bytes at p (all readable): bit i describes p[i].
struct BlockMasks {
  std::uint64_t comma;
  std::uint64_t digit;
  std::uint64_t zero;  // the digit '0'
};
BlockMasks block_masks(const char* p);

// Where a block of a compact integer array may be taken whole: p starts an
// element, the block holds only digits and commas, every element in it up to
// its last comma is non-empty, has no leading zero and at most max_digits
// digits. Returns the offset just past that last comma, or 0 when the block
// must be read element by element.
std::size_t integer_block(const BlockMasks& m, unsigned max_digits);

// Scans one value starting at c.p (no leading space); on success c.p is just
// past it. `depth` counts the arrays and objects already open.
bool value(Cursor& c, std::size_t depth);

// Scans a string literal starting at its opening quote.
bool string(Cursor& c);

// Whole text holds exactly one value, with optional surrounding space.
Result<void> check_document(std::string_view text);

}  // namespace cua::json::scan
