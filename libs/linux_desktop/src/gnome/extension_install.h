// Our GNOME Shell extension put in place for one user (the files under the
// user's data folder, the shell's enabled-extensions setting) and taken away.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace linux_desktop {

struct ExtensionFile {
  const char* name;
  const char* text;
};
// The extension's files as this build ships them.
const std::vector<ExtensionFile>& extension_files();

// The folder the extension lives in for a user with that home and data folder
// ($XDG_DATA_HOME, else HOME/.local/share).
std::string extension_folder(const std::string& home, const std::string& data_home);

// Writes the files and enables the extension in the settings of the session
// whose bus is `session_bus`. The shell loads it at its next start.
std::expected<void, std::string> install_extension(const std::string& folder, const std::string& session_bus);
// Disables it there and removes the files; nothing to do when it is not there.
std::expected<void, std::string> remove_extension(const std::string& folder, const std::optional<std::string>& session_bus);

}  // namespace linux_desktop
