// Installed applications as desktop entries (*.desktop): the bundles of this
// desktop. An entry's id is its file name without ".desktop".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace linux_desktop {

struct DesktopEntry {
  std::string id;
  std::string path;
  std::map<std::string, std::string> keys;  // the [Desktop Entry] group, untranslated keys

  [[nodiscard]] std::string key(const std::string& name) const {
    const auto it = keys.find(name);
    return it == keys.end() ? std::string() : it->second;
  }
};

// The [Desktop Entry] group of one file; empty when it is not a desktop entry.
std::optional<DesktopEntry> read_desktop_entry(const std::string& path);

// Entries of the folders in order ($HOME/.local/share/applications first):
// an id found twice keeps the first.
std::vector<DesktopEntry> read_desktop_entries(const std::vector<std::string>& folders);

struct WindowIdentity {
  std::string gtk_application_id;
  std::string wm_instance;
  std::string wm_class;
  std::string executable;  // the process's executable file name
};

// The entry a window's application was started from: the GTK application id
// names it, else StartupWMClass, else the WM_CLASS or executable name matches
// the id's last part or the Exec program.
const DesktopEntry* match_entry(const std::vector<DesktopEntry>& entries, const WindowIdentity& window);

}  // namespace linux_desktop
