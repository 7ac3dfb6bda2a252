/*
 * Takes paths apart as text and asks the file system about them, for callers that compare, name or
 * scan bundles. The functions that return views point into the caller's string, so that string
 * must outlive the result.
 */
#include "apps/bundle_paths.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "cua/apps.h"

namespace cua::apps::detail {

// "/Applications/Foo.app/" gives "Foo.app", and a name without any slash is returned whole.
std::optional<std::string_view> last_component(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return std::nullopt;
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "a.tar.gz" gives "gz". "name." gives an empty extension, which is not the same as none.
std::optional<std::string_view> file_extension(std::string_view name) {
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string_view file_stem(std::string_view name) {
  if (!file_extension(name)) return name;
  return name.substr(0, name.rfind('.'));
}

// An application bundle, or a desktop entry, which is what the X11 desktop's
// bundles are.
constexpr std::array<std::string_view, 2> kAppExtensions{"app", "desktop"};

bool has_app_extension(std::string_view name) {
  const auto ext = file_extension(name);
  return ext && std::ranges::any_of(kAppExtensions, [&](std::string_view e) { return equals_ignoring_ascii_case(*ext, e); });
}

bool is_directory(std::string_view path) {
  std::error_code ec;
  // The error_code form reports a missing or unreadable path as false instead of throwing.
  return std::filesystem::is_directory(std::filesystem::path(path), ec);
}

std::optional<std::string> real_path(std::string_view path) {
  // c_str() ends at the first NUL, so without this check realpath would resolve a shorter path
  // than the one given.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(path);
  // With a null buffer realpath allocates the result with malloc, so it has to be released with
  // free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(text.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes outside A to Z stay as they are, which leaves multi-byte UTF-8 intact and the result
    // independent of the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

}  // namespace cua::apps::detail

namespace cua::apps {

// Works on the text alone: links are not followed and ".." stays. "/Applications//./Foo.app/"
// becomes "/Applications/Foo.app", and "./a/./b" becomes "./a/b".
std::string path_components_key(std::string_view path) {
  // "/" marks an absolute path; then the components without empty and "." ones
  // (a leading "." of a relative path stays).
  const bool absolute = path.starts_with('/');
  std::string key = absolute ? "/" : "";
  bool any = false;
  std::size_t i = 0;
  while (i <= path.size()) {
    const auto end = std::min(path.find('/', i), path.size());
    const auto part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || (part == "." && (any || absolute))) continue;
    // The first component gets no separator, because an absolute key already begins with "/".
    if (any) key += '/';
    key += part;
    any = true;
  }
  return key;
}

}  // namespace cua::apps
