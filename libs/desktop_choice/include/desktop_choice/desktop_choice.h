// Which desktop the programs work on: the simulated one (the default), a real
// X11 session or a GNOME Shell session on Wayland, chosen once per user in a small settings file under the home
// folder ($HOME/.config/brisq-cua/desktop), since the client hands its service
// only a few environment variables.
#pragma once

#include <expected>
#include <string>

#include "linux_desktop/linux_desktop.h"

namespace desktop_choice {

enum class Kind { Simulated, X11, Gnome };

struct Choice {
  Kind kind = Kind::Simulated;
  linux_desktop::Settings settings;  // used for a real desktop (X11, GNOME)
};

std::string settings_path(const std::string& home);

// "desktop=x11" and "display=..." lines (plus optional "session_bus=" and
// "xauthority="), or "desktop=gnome" with "display=" (the Wayland display)
// and "session_bus=" (where GNOME Shell answers); unknown keys and values are errors.
std::expected<Choice, std::string> parse_choice(const std::string& text);
std::string format_choice(const Choice& choice);

// The choice stored under `home`; the simulated desktop when there is no file.
std::expected<Choice, std::string> read_choice(const std::string& home);
// Stores the choice (readable by the user only), replacing the file at once.
std::expected<void, std::string> write_choice(const std::string& home, const Choice& choice);

// Installs the chosen desktop as this process's backend (each program's main).
// An error names an unreadable settings file or a real desktop that cannot be
// reached; the process then stays a machine with no desktop.
std::expected<void, std::string> install_chosen_backend();

// For a long-lived process, before each request: when the installed desktop's
// connection is gone, installs the chosen desktop afresh. True when it did; an
// error when the desktop still cannot be reached.
std::expected<bool, std::string> reconnect_if_lost();

}  // namespace desktop_choice
