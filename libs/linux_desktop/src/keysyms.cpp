/*
 * Translates key names, characters and modifiers into keysyms, with 0 for a key or character that
 * has none. A key is looked up by name first and otherwise taken as a single character, through
 * the same code_points and keysym_for_code_point that typed text uses.
 */
#include "keysyms.h"

#include <X11/keysym.h>

#include <algorithm>
#include <array>

#include "cua/utf8.h"

namespace linux_desktop {
namespace {

struct KeyName {
  std::string_view name;
  unsigned long keysym;
};
// The macOS names a caller uses; "delete" is the key left of the backspace
// position on a Mac keyboard, so it erases backwards.
constexpr std::array<KeyName, 29> kKeyNames{{
    {"return", XK_Return},      {"enter", XK_Return},     {"tab", XK_Tab},          {"space", XK_space},
    {"delete", XK_BackSpace},   {"backspace", XK_BackSpace}, {"forwarddelete", XK_Delete},
    {"escape", XK_Escape},      {"esc", XK_Escape},       {"left", XK_Left},        {"right", XK_Right},
    {"up", XK_Up},              {"down", XK_Down},        {"home", XK_Home},        {"end", XK_End},
    {"pageup", XK_Page_Up},     {"pagedown", XK_Page_Down}, {"f1", XK_F1},          {"f2", XK_F2},
    {"f3", XK_F3},              {"f4", XK_F4},            {"f5", XK_F5},            {"f6", XK_F6},
    {"f7", XK_F7},              {"f8", XK_F8},            {"f9", XK_F9},            {"f10", XK_F10},
    {"f11", XK_F11},            {"f12", XK_F12},
}};

struct ModifierKey {
  cua::platform::Modifier modifier;
  unsigned long keysym;
};
// The command modifier is Control here, as the toolkits' shortcuts expect.
constexpr std::array<ModifierKey, 4> kModifierKeys{{{cua::platform::Modifier::Command, XK_Control_L},
                                                     {cua::platform::Modifier::Control, XK_Control_L},
                                                     {cua::platform::Modifier::Shift, XK_Shift_L},
                                                     {cua::platform::Modifier::Option, XK_Alt_L}}};

}  // namespace

// Code points of valid UTF-8; empty for invalid input.
std::vector<char32_t> code_points(std::string_view s) {
  // The decoder below checks no lengths or continuation bytes itself; this test is what keeps s[i
  // + k] within the string.
  if (!cua::is_valid_utf8(s)) return {};
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the number of bytes that follow. For "é", C3 A9, extra is 1, the mask
    // 0x1F leaves 3, and 3 << 6 | 0x29 is 0xE9.
    const int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    char32_t c = extra == 0 ? b : b & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += extra + 1;
  }
  return out;
}

unsigned long keysym_for_code_point(char32_t c) {
  if (c == '\n' || c == '\r') return XK_Return;
  if (c == '\t') return XK_Tab;
  if (c < 0x20 || c == 0x7F) return 0;
  if (c < 0x100) return c;  // Latin-1 keysyms are the code points
  // Other characters use the X11 Unicode range: the euro sign, U+20AC, becomes 0x010020AC.
  return 0x01000000 | c;
}

unsigned long keysym_for_key(std::string_view key) {
  // Names match exactly, in lower case. "Return" is not found, and with six code points it gives
  // 0, while "a" falls through to its character's keysym.
  const auto* named = std::ranges::find(kKeyNames, key, &KeyName::name);
  if (named != kKeyNames.end()) return named->keysym;
  const auto points = code_points(key);
  return points.size() == 1 ? keysym_for_code_point(points.front()) : 0;
}

unsigned long keysym_for_modifier(cua::platform::Modifier modifier) {
  // The search result is used without a check for the end, so a new Modifier value needs a row in
  // kModifierKeys before it can be passed here.
  return std::ranges::find(kModifierKeys, modifier, &ModifierKey::modifier)->keysym;
}

}  // namespace linux_desktop
