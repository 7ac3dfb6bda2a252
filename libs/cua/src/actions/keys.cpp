// Key combinations by name.
#include <algorithm>
#include <array>
#include <cctype>

#include "cua/actions.h"

namespace cua::actions {
namespace {

namespace p = platform;

struct ModifierName {
  std::string_view name;
  p::Modifier modifier;
};
// Keys are in lower case because parse_key lowers each part before the lookup. Two spellings may
// share one modifier.
constexpr std::array<ModifierName, 6> kModifiers{{{"cmd", p::Modifier::Command},
                                                  {"shift", p::Modifier::Shift},
                                                  {"option", p::Modifier::Option},
                                                  {"alt", p::Modifier::Option},
                                                  {"ctrl", p::Modifier::Control},
                                                  {"control", p::Modifier::Control}}};

std::string lower(std::string_view s) {
  std::string out(s);
  // Taken as unsigned char because std::tolower is undefined for negative values, which bytes
  // above 127 can be.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

// Splits at each plus sign: the last part is the key and those before it are modifiers.
// "Cmd+shift+Return" gives Command, Shift and "return". The key's name is not checked here.
std::optional<p::KeyCombination> parse_key(std::string_view text) {
  p::KeyCombination combo;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = text.find('+', start);
    const std::string_view part = text.substr(start, plus == std::string_view::npos ? plus : plus - start);
    if (plus == std::string_view::npos) {
      // Rejects the empty text and a trailing plus, as in "cmd+".
      if (part.empty()) return std::nullopt;
      // Names are spelled in lower case ("Return" is "return"); one character stays as given.
      combo.key = part.size() == 1 ? std::string(part) : lower(part);
      return combo;
    }
    const auto* m = std::ranges::find(kModifiers, lower(part), &ModifierName::name);
    // An empty part matches no modifier, so "+a" and "cmd++" fail here.
    if (m == kModifiers.end()) return std::nullopt;
    combo.modifiers.push_back(m->modifier);
    start = plus + 1;
  }
}

}  // namespace cua::actions
