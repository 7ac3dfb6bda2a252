// The text forms the rendering and the metadata share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cua::semantic::text {

inline constexpr std::size_t kMaxFieldChars = 12000;

// Split on Unicode whitespace, join with one space, double quotes to apostrophes.
std::string collapsed(std::string_view s);
// Line breaks to "\n", trimmed, cut to 12000 characters (then "…"), double
// quotes to apostrophes.
std::string normalised(std::string_view s);
// Without leading and trailing Unicode whitespace.
std::string_view trimmed(std::string_view s);
bool is_blank(std::string_view s);
// Holds a character below U+0020 or from U+007F to U+009F.
bool has_control_character(std::string_view s);
// The first `max_chars` characters; `cut` tells whether any were left out.
std::string_view first_chars(std::string_view s, std::size_t max_chars, bool& cut);
// ASCII letters lowered, everything else unchanged.
std::string ascii_lower(std::string_view s);

}  // namespace cua::semantic::text
