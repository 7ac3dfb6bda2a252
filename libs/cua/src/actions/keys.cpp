// Key combinations by name, and the running process of an application path.
#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>

#include "cua/actions.h"
#include "cua/platform/backend.h"

namespace cua::actions {
namespace {

namespace p = platform;

struct ModifierName {
  std::string_view name;
  p::Modifier modifier;
};
constexpr std::array<ModifierName, 6> kModifiers{{{"cmd", p::Modifier::Command},
                                                  {"shift", p::Modifier::Shift},
                                                  {"option", p::Modifier::Option},
                                                  {"alt", p::Modifier::Option},
                                                  {"ctrl", p::Modifier::Control},
                                                  {"control", p::Modifier::Control}}};

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::expected<p::KeyCombination, std::string> parse_key(std::string_view text) {
  p::KeyCombination combo;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = text.find('+', start);
    const std::string_view part = text.substr(start, plus == std::string_view::npos ? plus : plus - start);
    if (plus == std::string_view::npos) {
      if (part.empty()) return std::unexpected("invalid key: " + std::string(text));
      // Names are spelled in lower case ("Return" is "return"); one character stays as given.
      combo.key = part.size() == 1 ? std::string(part) : lower(part);
      return combo;
    }
    const auto* m = std::ranges::find(kModifiers, lower(part), &ModifierName::name);
    if (m == kModifiers.end()) return std::unexpected("invalid key: " + std::string(text));
    combo.modifiers.push_back(m->modifier);
    start = plus + 1;
  }
}

std::expected<std::int32_t, std::string> running_app_pid(std::string_view app_path) {
  std::error_code ec;
  const auto wanted = std::filesystem::weakly_canonical(std::filesystem::path(app_path), ec);
  for (const auto& app : p::backend()->workspace().running_applications()) {
    if (app.terminated || !app.bundle_url_path) continue;
    const auto path = std::filesystem::weakly_canonical(std::filesystem::path(*app.bundle_url_path), ec);
    if (*app.bundle_url_path == app_path || (!ec && path == wanted)) return app.pid;
  }
  return std::unexpected("application is not running: " + std::string(app_path));
}

std::expected<void, std::string> press_key(std::int32_t pid, std::string_view key) {
  const auto combo = parse_key(key);
  if (!combo) return std::unexpected(combo.error());
  if (!p::backend()->input().post_key(pid, *combo)) return std::unexpected("could not post key " + std::string(key));
  return {};
}

}  // namespace cua::actions
