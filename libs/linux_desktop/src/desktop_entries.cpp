/*
 * Reads desktop entry files into ids and key maps, decides which of them a menu would list, and
 * matches windows back to the applications they belong to. Folder order sets precedence, so an
 * entry in an earlier folder stands in for one of the same id further on. The list of entries is
 * cached together with a stamp of the folders, and is read again once a fresh stamp differs.
 * Matching works on a list handed in and touches no files.
 */
#include "desktop_entries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

namespace linux_desktop {
namespace {

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can hold.
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The program an Exec line starts, without its folder.
std::string exec_program(const std::string& exec) {
  // "/usr/bin/gedit %U" is cut to "/usr/bin/gedit" and then to "gedit". Without a space, find
  // gives npos and the whole line is taken.
  std::string first = exec.substr(0, exec.find(' '));
  const auto slash = first.rfind('/');
  return slash == std::string::npos ? first : first.substr(slash + 1);
}

std::string last_part(const std::string& id) {
  // "org.gnome.Nautilus" gives "Nautilus"; an id without a dot is returned whole.
  const auto dot = id.rfind('.');
  return dot == std::string::npos ? id : id.substr(dot + 1);
}

// The ';'- or ':'-separated parts of a list value, empty parts left out.
std::vector<std::string_view> list_items(std::string_view list, char separator) {
  // The views point into the caller's text, which must outlive them. "GNOME;Unity;" gives two
  // items, since nothing remains after the last separator.
  std::vector<std::string_view> items;
  while (!list.empty()) {
    const auto end = list.find(separator);
    if (const auto item = list.substr(0, end); !item.empty()) items.push_back(item);
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return items;
}

// A missing key reads as an empty string and so counts as false.
bool is_true(const std::string& value) { return value == "true"; }

bool executable_found(const std::string& program, std::string_view search_path) {
  auto runnable = [](const std::filesystem::path& file) {
    std::error_code ec;
    // Folders can carry the execute permission too, hence the check for a regular file. The error
    // code turns a missing file into false instead of an exception.
    return std::filesystem::is_regular_file(file, ec) && ::access(file.c_str(), X_OK) == 0;
  };
  // A name with a slash is never looked up on the search path, and a relative one such as
  // "bin/tool" is refused.
  if (program.find('/') != std::string::npos) return program.starts_with('/') && runnable(program);
  return std::ranges::any_of(list_items(search_path, ':'), [&](std::string_view folder) {
    return runnable(std::filesystem::path(folder) / program);
  });
}

}  // namespace

std::optional<std::string> user_entry_folder() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset; otherwise the result would be a folder directly under the root.
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::string(home) + "/.local/share/applications";
}

std::vector<std::string> entry_folders() {
  std::vector<std::string> folders;
  if (auto user = user_entry_folder()) folders.push_back(std::move(*user));
  folders.emplace_back(kLocalEntryFolder);
  folders.emplace_back(kSystemEntryFolder);
  return folders;
}

bool listed_in_menus(const DesktopEntry& entry, std::string_view current_desktops, std::string_view search_path) {
  if (is_true(entry.key("Hidden")) || is_true(entry.key("NoDisplay"))) return false;
  if (const auto try_exec = entry.key("TryExec"); !try_exec.empty() && !executable_found(try_exec, search_path)) {
    return false;
  }
  const auto current = list_items(current_desktops, ':');
  auto names_current = [&](const std::string& list) {
    return std::ranges::any_of(list_items(list, ';'), [&](std::string_view d) {
      return std::ranges::find(current, d) != current.end();
    });
  };
  // A missing OnlyShowIn sets no limit. When no current desktop is known, an entry that has the
  // list is left out, as nothing in it can match.
  if (const auto only = entry.key("OnlyShowIn"); !only.empty() && !names_current(only)) return false;
  return !names_current(entry.key("NotShowIn"));
}

bool is_installed_application(const std::string& path, const std::vector<std::string>& folders) {
  const auto entry = read_desktop_entry(path);
  if (!entry) return false;
  const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
  const char* search_path = std::getenv("PATH");
  if (!listed_in_menus(*entry, desktops ? desktops : "", search_path ? search_path : "/usr/local/bin:/usr/bin:/bin")) {
    return false;
  }
  // An entry of the same id in an earlier folder (the user's own, say) replaces it.
  const auto folder = std::filesystem::path(path).parent_path();
  for (const auto& earlier : folders) {
    // Paths compare by their parts, and a trailing slash adds an empty one, so the folders must be
    // spelled without it for this to stop at the entry's own folder.
    if (std::filesystem::path(earlier) == folder) break;
    std::error_code ec;
    // Existence is enough: the earlier file is not parsed, so one that merely hides the
    // application still overrides this entry.
    if (std::filesystem::exists(std::filesystem::path(earlier) / (entry->id + ".desktop"), ec)) return false;
  }
  return true;
}

std::optional<DesktopEntry> read_desktop_entry(const std::string& path) {
  if (!path.ends_with(".desktop")) return std::nullopt;
  std::ifstream in(path);
  if (!in) return std::nullopt;
  DesktopEntry entry;
  entry.path = path;
  const auto name = std::filesystem::path(path).filename().string();
  // 8 is the length of ".desktop", which the check at the top has made sure of.
  entry.id = name.substr(0, name.size() - 8);
  bool in_group = false, seen_group = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[")) {
      // Another group, such as one for an extra action, ends the section, so its Exec or Name
      // cannot mix with the main ones.
      in_group = line == "[Desktop Entry]";
      seen_group = seen_group || in_group;
      continue;
    }
    const auto eq = line.find('=');
    if (!in_group || line.starts_with("#") || eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    if (key.find('[') != std::string::npos) continue;  // translations
    std::string value = line.substr(eq + 1);
    // For a value of spaces only, the search gives npos and the erase empties it.
    value.erase(0, value.find_first_not_of(' '));
    // try_emplace keeps the first value when a key is repeated.
    entry.keys.try_emplace(std::move(key), std::move(value));
  }
  if (!seen_group || entry.key("Type") != "Application") return std::nullopt;
  return entry;
}

std::vector<DesktopEntry> read_desktop_entries(const std::vector<std::string>& folders) {
  std::vector<DesktopEntry> entries;
  std::set<std::string> ids;
  for (const auto& folder : folders) {
    std::error_code ec;
    std::vector<std::string> files;
    // A folder that cannot be opened gives an empty iteration and adds nothing.
    for (const auto& f : std::filesystem::directory_iterator(folder, ec)) files.push_back(f.path().string());
    // Directory order is unspecified. Sorting keeps the result stable, and match_entry takes the
    // first hit.
    std::ranges::sort(files);
    for (const auto& file : files) {
      auto entry = read_desktop_entry(file);
      // An id is claimed only by a file that parsed, so an unreadable one does not block the same
      // id in a later folder. Hidden entries are kept here.
      if (entry && ids.insert(entry->id).second) entries.push_back(std::move(*entry));
    }
  }
  return entries;
}

std::string entries_stamp(const std::vector<std::string>& folders) {
  std::string stamp;
  auto add = [&](const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    // A path cannot contain a NUL, so the name and the numbers cannot run together. stat follows
    // links, so a change to a link's target shows as well.
    stamp += path.string() + '\0' + std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
             std::to_string(st.st_mtim.tv_nsec) + '\n';
  };
  for (const auto& folder : folders) {
    add(folder);
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(folder, ec)) add(f.path());
  }
  return stamp;
}

std::shared_ptr<const std::vector<DesktopEntry>> InstalledEntries::all() {
  const auto folders = folders_();
  // Taken before the entries are read: if a file changes during the read, the older stamp is
  // stored and the next call reads again.
  std::string stamp = entries_stamp(folders);
  std::lock_guard lock(mutex_);
  if (!entries_ || stamp != stamp_) {
    // A new list replaces the old one, so callers still holding the old pointer can go on reading
    // it.
    entries_ = std::make_shared<const std::vector<DesktopEntry>>(read_desktop_entries(folders));
    stamp_ = std::move(stamp);
  }
  return entries_;
}

const DesktopEntry* match_entry(const std::vector<DesktopEntry>& entries, const WindowIdentity& window) {
  // The result points into entries and is valid only as long as that vector is left unchanged.
  auto find = [&](auto&& predicate) -> const DesktopEntry* {
    const auto it = std::ranges::find_if(entries, predicate);
    return it == entries.end() ? nullptr : &*it;
  };
  if (!window.gtk_application_id.empty()) {
    if (auto* e = find([&](const DesktopEntry& c) { return c.id == window.gtk_application_id; })) return e;
  }
  const std::string klass = lower(window.wm_class), instance = lower(window.wm_instance);
  // Without this check an empty class would equal the missing StartupWMClass of the first entry
  // that has none.
  if (!klass.empty()) {
    if (auto* e = find([&](const DesktopEntry& c) { return lower(c.key("StartupWMClass")) == klass; })) return e;
  }
  const std::array<std::string, 3> names{instance, klass, lower(window.executable)};
  // An id that names the program beats an entry that merely runs it (a settings entry, say).
  for (const std::string& name : names) {
    if (name.empty()) continue;
    // The name "nautilus" matches the id "org.gnome.Nautilus" through its last part.
    if (auto* e = find([&](const DesktopEntry& c) { return lower(c.id) == name || lower(last_part(c.id)) == name; })) {
      return e;
    }
  }
  for (const std::string& name : names) {
    if (name.empty()) continue;
    if (auto* e = find([&](const DesktopEntry& c) { return lower(exec_program(c.key("Exec"))) == name; })) return e;
  }
  return nullptr;
}

}  // namespace linux_desktop
