/*
 * Judges by a path's last component whether it is an application bundle, and derives a display
 * name from it.
 */
#include "cua/platform/bundles.h"

#include "apps/bundle_paths.h"
#include "cua/utf8.h"

namespace cua::platform {

bool Bundles::is_application(std::string_view path, ExtensionCase extension) {
  const auto name = apps::detail::last_component(path);
  if (!name || *name == "..") return false;
  const bool named = extension == ExtensionCase::Exact
                         ? apps::detail::file_extension(*name) == std::optional<std::string_view>("app")
                         : apps::detail::has_app_extension(*name);
  // The name is tested first, so other paths skip the directory check.
  return named && apps::detail::is_directory(path);
}

std::string Bundles::shown_name(std::string_view path) {
  const std::string_view stem = apps::detail::file_stem(apps::detail::last_component(path).value_or(""));
  // Invalid UTF-8 gives an empty name.
  return is_valid_utf8(stem) ? std::string(stem) : std::string();
}

}  // namespace cua::platform
