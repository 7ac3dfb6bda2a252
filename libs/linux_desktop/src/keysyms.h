// Keys as X keysyms, which Wayland compositors take as key values too: the
// key names callers use, typed characters, and the modifier keys.
#pragma once

#include <string_view>
#include <vector>

#include "cua/platform/input.h"

namespace linux_desktop {

// The keysym of a key name ("return", "a", "é"); 0 when there is none.
unsigned long keysym_for_key(std::string_view key);
// The keysym that types one character; 0 for a control character.
unsigned long keysym_for_code_point(char32_t c);
// Code points of valid UTF-8; empty for invalid input.
std::vector<char32_t> code_points(std::string_view s);
// The key held for a modifier (the command modifier is Control).
unsigned long keysym_for_modifier(cua::platform::Modifier modifier);

}  // namespace linux_desktop
