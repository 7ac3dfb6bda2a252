/*
 * Keeps the user's desktop choice in a small key=value file and installs the matching backend.
 * Installing reads the file under HOME, parses and checks it, then either starts the simulated
 * desktop or builds a real backend from the settings. Reconnecting goes through the same path, so
 * an edited file takes effect at that moment. Errors travel back as text for the user.
 */
#include "desktop_choice/desktop_choice.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim_desktop/sim_desktop.h"

namespace desktop_choice {
namespace {

struct KindRow {
  std::string_view name;
  Kind kind;
};

// Parsing and formatting both search this table, so a new kind needs a row here to be read and
// written under its own name.
constexpr auto kKinds =
    std::to_array<KindRow>({{"simulated", Kind::Simulated}, {"x11", Kind::X11}, {"gnome", Kind::Gnome}});

std::string_view kind_name(Kind kind) {
  for (const auto& row : kKinds) {
    if (row.kind == kind) return row.name;
  }
  return "simulated";
}

}  // namespace

std::string settings_path(const std::string& home) { return home + "/.config/brisq-cua/desktop"; }

std::expected<Choice, std::string> parse_choice(const std::string& text) {
  Choice choice;
  bool kind_seen = false;
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    // Blank and comment lines are counted too, so the number in an error matches the line in the
    // file.
    ++number;
    if (line.empty() || line.starts_with("#")) continue;
    // Only the first equals sign splits the line, so "session_bus=unix:path=/tmp/bus" keeps
    // "unix:path=/tmp/bus" as its value. Nothing is trimmed: a space before the sign becomes part
    // of the key and makes it unknown.
    const auto eq = line.find('=');
    const std::string where = "desktop settings line " + std::to_string(number);
    if (eq == std::string::npos) return std::unexpected(where + ": expected key=value");
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "desktop") {
      const auto* row = std::ranges::find(kKinds, value, &KindRow::name);
      if (row == kKinds.end()) return std::unexpected(where + ": unknown desktop \"" + value + "\"");
      choice.kind = row->kind;
      kind_seen = true;
    } else if (key == "display") {
      choice.settings.display = value;
    } else if (key == "session_bus") {
      choice.settings.session_bus = value;
    } else if (key == "xauthority") {
      choice.settings.xauthority = value;
    } else {
      return std::unexpected(where + ": unknown key \"" + key + "\"");
    }
  }
  // These checks wait until all lines are read, so keys may come in any order; when a key is
  // repeated, the last value wins.
  if (!kind_seen) return std::unexpected("desktop settings name no desktop");
  if (choice.kind == Kind::X11 && choice.settings.display.empty()) {
    return std::unexpected("desktop settings name no X display");
  }
  if (choice.kind == Kind::Gnome) {
    if (choice.settings.display.empty()) return std::unexpected("desktop settings name no Wayland display");
    if (!choice.settings.session_bus) return std::unexpected("desktop settings name no session bus for GNOME Shell");
    if (choice.settings.xauthority) return std::unexpected("a GNOME Wayland session takes no X authority file");
    choice.settings.session = linux_desktop::Session::GnomeWayland;
  }
  return choice;
}

// Writes the form that parse_choice reads. A simulated choice drops its other settings, and the
// optional keys appear only when they are set.
std::string format_choice(const Choice& choice) {
  std::string text = "desktop=" + std::string(kind_name(choice.kind)) + "\n";
  if (choice.kind == Kind::Simulated) return text;
  text += "display=" + choice.settings.display + "\n";
  if (choice.settings.session_bus) text += "session_bus=" + *choice.settings.session_bus + "\n";
  if (choice.settings.xauthority) text += "xauthority=" + *choice.settings.xauthority + "\n";
  return text;
}

std::expected<Choice, std::string> read_choice(const std::string& home) {
  const std::string path = settings_path(home);
  std::ifstream in(path);
  if (!in) {
    // A missing file is the normal state before any choice is stored. Other failures are reported,
    // so an unreadable choice is not mistaken for the default.
    if (errno == ENOENT) return Choice{};
    return std::unexpected("cannot read " + path + ": " + std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return parse_choice(text.str());
}

std::expected<void, std::string> write_choice(const std::string& home, const Choice& choice) {
  const std::filesystem::path path = settings_path(home);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected("cannot create " + path.parent_path().string() + ": " + ec.message());
  // The temporary file sits in the same folder because rename replaces a file atomically only
  // within one file system. The process id keeps two writing processes from sharing a name.
  const std::string temporary = path.string() + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("cannot write " + temporary + ": " + std::strerror(errno));
  const std::string text = format_choice(choice);
  // A short write counts as a failure, so a truncated file never replaces the old settings.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool closed = ::close(fd) == 0;
  // The rename runs only after a full write and a successful close; until then readers see the
  // previous file.
  if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
    // The reason is saved first because unlink may change errno.
    const std::string reason = std::strerror(errno);
    ::unlink(temporary.c_str());
    return std::unexpected("cannot write " + path.string() + ": " + reason);
  }
  return {};
}

std::expected<void, std::string> install_chosen_backend() {
  const char* home = std::getenv("HOME");
  // An unset or empty HOME gives the default choice, the simulated desktop, without touching any
  // file.
  auto choice = home == nullptr || *home == '\0' ? Choice{} : read_choice(home);
  if (!choice) return std::unexpected(choice.error());
  if (choice->kind == Kind::Simulated) {
    // The simulated desktop that cannot start leaves a machine with no desktop, as it always did.
    (void)sim::install_backend();
    return {};
  }
  // The new backend is built before anything is installed, so a failure here leaves the current
  // one in place.
  auto backend = linux_desktop::make_backend(choice->settings);
  if (!backend) return std::unexpected(backend.error());
  cua::platform::install(*backend);
  return {};
}

// While the connection holds, this costs one query and changes nothing. The installed backend is
// dereferenced unchecked, so there must be one. After a failed attempt no new backend is
// installed, and a later call can try again.
std::expected<bool, std::string> reconnect_if_lost() {
  if (!cua::platform::backend()->lost()) return false;
  if (auto installed = install_chosen_backend(); !installed) {
    return std::unexpected("the connection to the desktop was lost and it cannot be reached again: " +
                           installed.error());
  }
  return true;
}

}  // namespace desktop_choice
