// A strict, non-allocating JSON scanner: finds where each value ends while
// checking the full grammar (strings with their escapes and UTF-8, numbers,
// literals, nesting limit). Records are read as raw slices of their members,
// so the scanner never builds a tree.
#pragma once

#include <cstdint>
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

// Scans one value starting at c.p (no leading space); on success c.p is just
// past it. `depth` counts the arrays and objects already open.
bool value(Cursor& c, std::size_t depth);

// Scans a string literal starting at its opening quote.
bool string(Cursor& c);

// Whole text holds exactly one value, with optional surrounding space.
Result<void> check_document(std::string_view text);

}  // namespace cua::json::scan
