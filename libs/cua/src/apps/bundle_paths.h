// Path helpers shared by the listing, the resolution and the catalog: names
// and extensions of the last component, realpath, and component-wise keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cua::apps::detail {

// The last component, trailing separators ignored; nothing for "/" or "".
std::optional<std::string_view> last_component(std::string_view path);
// The text after the last dot; nothing when there is no dot, the name is
// "..", or its only dot starts it (".app").
std::optional<std::string_view> file_extension(std::string_view name);
// The name without its extension.
std::string_view file_stem(std::string_view name);
// The extension is "app", in any ASCII letter case.
bool has_app_extension(std::string_view name);
// Follows symbolic links.
bool is_directory(std::string_view path);
// realpath; nothing when it fails or the path holds a NUL byte.
std::optional<std::string> real_path(std::string_view path);

std::string ascii_lower(std::string_view s);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace cua::apps::detail
