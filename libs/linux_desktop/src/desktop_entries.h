// Installed applications as desktop entries (*.desktop): the bundles of this
// desktop. An entry's id is its file name without ".desktop".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// The folders desktop entries are installed in, the user's first.
std::vector<std::string> entry_folders();

// What the folders hold now, as names, sizes and modification times: equal
// stamps mean no entry was added, removed or rewritten in between.
std::string entries_stamp(const std::vector<std::string>& folders);

// The installed entries, read again when their folders changed: an
// application installed, removed or updated while a server runs is resolved
// as it is now, not as it was at start.
class InstalledEntries {
 public:
  explicit InstalledEntries(std::function<std::vector<std::string>()> folders = entry_folders)
      : folders_(std::move(folders)) {}
  std::shared_ptr<const std::vector<DesktopEntry>> all();

 private:
  std::function<std::vector<std::string>()> folders_;
  std::mutex mutex_;
  std::string stamp_;
  std::shared_ptr<const std::vector<DesktopEntry>> entries_;
};

inline constexpr const char* kLocalEntryFolder = "/usr/local/share/applications";
inline constexpr const char* kSystemEntryFolder = "/usr/share/applications";

// $HOME/.local/share/applications; nothing without HOME.
std::optional<std::string> user_entry_folder();

// Whether a menu would list the entry: neither Hidden nor NoDisplay, its
// TryExec program found (absolute, or on `search_path`), and shown on one of
// the `current_desktops` (XDG_CURRENT_DESKTOP: names separated by ':') by its
// OnlyShowIn and NotShowIn lists.
bool listed_in_menus(const DesktopEntry& entry, std::string_view current_desktops, std::string_view search_path);

// Whether the file at `path` is an installed application: a desktop entry a
// menu lists that no entry of the same id in an earlier folder overrides.
bool is_installed_application(const std::string& path, const std::vector<std::string>& folders);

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
