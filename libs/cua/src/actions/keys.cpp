// Key combinations by name: the names agents use (X keysym names, the web's
// and the Mac's) folded into the few the platform's input takes.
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
constexpr std::array<ModifierName, 8> kModifiers{{{"cmd", p::Modifier::Command},
                                                  {"command", p::Modifier::Command},
                                                  {"shift", p::Modifier::Shift},
                                                  {"option", p::Modifier::Option},
                                                  {"alt", p::Modifier::Option},
                                                  {"ctrl", p::Modifier::Control},
                                                  {"control", p::Modifier::Control},
                                                  {"ctl", p::Modifier::Control}}};

// A name as spelled (lower case, no '_' or '-') and the key it stands for:
// one of the platform's key names, or the character it types.
struct KeyAlias {
  std::string_view name;
  std::string_view key;
};
// "delete" keeps the Mac's meaning (the key that erases backwards); the key
// that erases forwards is "forwarddelete".
constexpr auto kKeyAliases = std::to_array<KeyAlias>({
    {"return", "return"},    {"enter", "return"},      {"kpenter", "return"},     {"tab", "tab"},
    {"delete", "delete"},    {"backspace", "delete"},  {"forwarddelete", "forwarddelete"},
    {"escape", "escape"},    {"esc", "escape"},        {"left", "left"},          {"right", "right"},
    {"up", "up"},            {"down", "down"},         {"arrowleft", "left"},     {"arrowright", "right"},
    {"arrowup", "up"},       {"arrowdown", "down"},    {"home", "home"},          {"end", "end"},
    {"pageup", "pageup"},    {"prior", "pageup"},      {"pgup", "pageup"},        {"pagedown", "pagedown"},
    {"next", "pagedown"},    {"pgdn", "pagedown"},     {"f1", "f1"},              {"f2", "f2"},
    {"f3", "f3"},            {"f4", "f4"},             {"f5", "f5"},              {"f6", "f6"},
    {"f7", "f7"},            {"f8", "f8"},             {"f9", "f9"},              {"f10", "f10"},
    {"f11", "f11"},          {"f12", "f12"},
    // Characters by their X keysym names, then the common other names.
    {"space", " "},          {"exclam", "!"},          {"quotedbl", "\""},        {"numbersign", "#"},
    {"dollar", "$"},         {"percent", "%"},         {"ampersand", "&"},        {"apostrophe", "'"},
    {"quoteright", "'"},     {"parenleft", "("},       {"parenright", ")"},       {"asterisk", "*"},
    {"plus", "+"},           {"comma", ","},           {"minus", "-"},            {"period", "."},
    {"slash", "/"},          {"colon", ":"},           {"semicolon", ";"},        {"less", "<"},
    {"equal", "="},          {"greater", ">"},         {"question", "?"},         {"at", "@"},
    {"bracketleft", "["},    {"backslash", "\\"},      {"bracketright", "]"},     {"asciicircum", "^"},
    {"underscore", "_"},     {"grave", "`"},           {"quoteleft", "`"},        {"braceleft", "{"},
    {"bar", "|"},            {"braceright", "}"},      {"asciitilde", "~"},       {"dot", "."},
    {"hyphen", "-"},         {"equals", "="},          {"backquote", "`"},        {"backtick", "`"},
    {"tilde", "~"},          {"pipe", "|"},            {"hash", "#"},             {"quote", "'"},
    {"kpadd", "+"},          {"kpsubtract", "-"},      {"kpmultiply", "*"},       {"kpdivide", "/"},
});

constexpr std::string_view kKeyForms =
    " (a key is one character such as a or , or a name such as Return, Tab, Escape, BackSpace, Left, Page_Up, "
    "F5, comma, slash or plus, after modifiers joined by +: ctrl+shift+s; modifiers are cmd, ctrl, shift, alt "
    "and option)";

std::string folded(std::string_view s) {
  std::string out;
  for (const unsigned char c : s) {
    if (c != '_' && c != '-') out += static_cast<char>(std::tolower(c));
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // Taken as unsigned char because std::tolower is undefined for negative values, which bytes
  // above 127 can be.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// One character stays as given (cmd+A is shift's A); a name is looked up.
std::optional<std::string> key_named(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(name.front());
  const std::size_t one = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (name.size() == one) return std::string(name);
  const auto* alias = std::ranges::find(kKeyAliases, folded(name), &KeyAlias::name);
  if (alias == kKeyAliases.end()) return std::nullopt;
  return std::string(alias->key);
}

}  // namespace

std::expected<p::KeyCombination, std::string> parse_key(std::string_view text) {
  const auto refused = std::unexpected("invalid key: " + std::string(text) + std::string(kKeyForms));
  // The last part is the key; "ctrl++" and "+" press the plus key itself.
  std::string_view modifiers;
  std::string_view key = text;
  if (text.ends_with("++") || text == "+") {
    key = "+";
    modifiers = text.substr(0, text.size() - (text == "+" ? 1 : 2));
  } else if (const auto last = text.rfind('+'); last != std::string_view::npos) {
    if (last == 0) return refused;
    key = text.substr(last + 1);
    modifiers = text.substr(0, last);
  }
  p::KeyCombination combo;
  const auto named = key_named(key);
  if (!named) return refused;
  combo.key = *named;
  while (!modifiers.empty()) {
    const std::size_t plus = modifiers.find('+');
    const std::string part = lower(modifiers.substr(0, plus));
    const auto* m = std::ranges::find(kModifiers, part, &ModifierName::name);
    if (m == kModifiers.end()) return refused;
    combo.modifiers.push_back(m->modifier);
    modifiers = plus == std::string_view::npos ? std::string_view() : modifiers.substr(plus + 1);
    if (plus != std::string_view::npos && modifiers.empty()) return refused;
  }
  return combo;
}

}  // namespace cua::actions
