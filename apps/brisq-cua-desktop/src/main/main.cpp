// brisq-cua-desktop: chooses the desktop the programs work on, for this user.
//   use simulated
//   use x11 [--display NAME] [--session-bus ADDRESS] [--xauthority PATH]
//   use gnome [--display NAME] [--session-bus ADDRESS]
//   show
// The X11 choice takes its defaults from DISPLAY, DBUS_SESSION_BUS_ADDRESS and
// XAUTHORITY, the GNOME one from WAYLAND_DISPLAY and DBUS_SESSION_BUS_ADDRESS,
// so running it inside the session to observe is enough. Choosing GNOME
// installs and enables our GNOME Shell extension for this user; choosing
// another desktop removes it.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "desktop_choice/desktop_choice.h"
#include "linux_desktop/linux_desktop.h"

namespace {

constexpr const char* kUsage =
    "usage: brisq-cua-desktop use simulated\n"
    "       brisq-cua-desktop use x11 [--display NAME] [--session-bus ADDRESS] [--xauthority PATH]\n"
    "       brisq-cua-desktop use gnome [--display NAME] [--session-bus ADDRESS]\n"
    "       brisq-cua-desktop show\n";

int usage(const std::string& message) {
  std::fprintf(stderr, "brisq-cua-desktop: %s\n%s", message.c_str(), kUsage);
  return 2;
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// A real desktop's choice: the environment's values, then the options.
std::optional<desktop_choice::Choice> real_choice(desktop_choice::Kind kind, const std::vector<std::string>& options,
                                                  std::string& error) {
  const bool gnome = kind == desktop_choice::Kind::Gnome;
  desktop_choice::Choice choice{kind, {env(gnome ? "WAYLAND_DISPLAY" : "DISPLAY").value_or(""),
                                       env("DBUS_SESSION_BUS_ADDRESS"), gnome ? std::nullopt : env("XAUTHORITY")}};
  for (std::size_t i = 0; i < options.size(); i += 2) {
    if (i + 1 >= options.size() || options[i + 1].empty() || options[i + 1].find('\n') != std::string::npos) {
      error = "option " + options[i] + " needs a value";
      return std::nullopt;
    }
    const std::string& value = options[i + 1];
    if (options[i] == "--display") {
      choice.settings.display = value;
    } else if (options[i] == "--session-bus") {
      choice.settings.session_bus = value;
    } else if (options[i] == "--xauthority" && !gnome) {
      choice.settings.xauthority = value;
    } else {
      error = "unknown option " + options[i];
      return std::nullopt;
    }
  }
  if (choice.settings.display.empty()) {
    error = gnome ? "no Wayland display: pass --display or set WAYLAND_DISPLAY"
                  : "no X display: pass --display or set DISPLAY";
    return std::nullopt;
  }
  // The programs that start applications see no XDG_RUNTIME_DIR: the display by its path.
  if (gnome && !choice.settings.display.starts_with("/")) {
    const auto runtime = env("XDG_RUNTIME_DIR");
    if (!runtime) {
      error = "the Wayland display " + choice.settings.display + " is not a path and XDG_RUNTIME_DIR is not set";
      return std::nullopt;
    }
    choice.settings.display = *runtime + "/" + choice.settings.display;
  }
  if (gnome && !choice.settings.session_bus) {
    error = "no session bus: pass --session-bus or set DBUS_SESSION_BUS_ADDRESS";
    return std::nullopt;
  }
  if (gnome) choice.settings.session = linux_desktop::Session::GnomeWayland;
  return choice;
}

// The extension goes with the GNOME choice: installed for it, removed for any other.
int place_extension(const std::string& home, const desktop_choice::Choice& choice) {
  if (choice.kind != desktop_choice::Kind::Gnome) {
    const auto previous = desktop_choice::read_choice(home);
    const auto bus = previous && previous->kind == desktop_choice::Kind::Gnome ? previous->settings.session_bus
                                                                               : env("DBUS_SESSION_BUS_ADDRESS");
    if (const auto removed = linux_desktop::remove_gnome_extension(home, bus); !removed) {
      std::fprintf(stderr, "brisq-cua-desktop: %s\n", removed.error().c_str());
      return 1;
    }
    return 0;
  }
  const auto folder = linux_desktop::install_gnome_extension(home, *choice.settings.session_bus);
  if (!folder) {
    std::fprintf(stderr, "brisq-cua-desktop: %s\n", folder.error().c_str());
    return 1;
  }
  std::printf("GNOME Shell extension: %s (enabled)\n", folder->c_str());
  if (const auto answers = linux_desktop::gnome_extension_answers(*choice.settings.session_bus); !answers) {
    std::printf("GNOME Shell loads it at its next start: log out and in again.\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto home = env("HOME");
  if (!home) {
    std::fprintf(stderr, "brisq-cua-desktop: HOME is not set\n");
    return 1;
  }
  if (args.size() == 1 && args[0] == "show") {
    const auto choice = desktop_choice::read_choice(*home);
    if (!choice) {
      std::fprintf(stderr, "brisq-cua-desktop: %s\n", choice.error().c_str());
      return 1;
    }
    std::fputs(desktop_choice::format_choice(*choice).c_str(), stdout);
    return 0;
  }
  if (args.size() < 2 || args[0] != "use") return usage(args.empty() ? "no command" : "unknown command");
  desktop_choice::Choice choice;
  if (args[1] == "simulated") {
    if (args.size() != 2) return usage("use simulated takes no options");
  } else if (args[1] == "x11" || args[1] == "gnome") {
    std::string error;
    const auto real = real_choice(args[1] == "x11" ? desktop_choice::Kind::X11 : desktop_choice::Kind::Gnome,
                                  {args.begin() + 2, args.end()}, error);
    if (!real) return usage(error);
    choice = *real;
  } else {
    return usage("unknown desktop " + args[1]);
  }
  if (const int placed = place_extension(*home, choice); placed != 0) return placed;
  if (const auto written = desktop_choice::write_choice(*home, choice); !written) {
    std::fprintf(stderr, "brisq-cua-desktop: %s\n", written.error().c_str());
    return 1;
  }
  std::printf("desktop: %s (%s)\n", args[1].c_str(), desktop_choice::settings_path(*home).c_str());
  return 0;
}
