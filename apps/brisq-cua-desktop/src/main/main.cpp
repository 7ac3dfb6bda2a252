// brisq-cua-desktop: chooses the desktop the programs work on, for this user.
//   use simulated
//   use x11 [--display NAME] [--session-bus ADDRESS] [--xauthority PATH]
//   show
// The X11 choice takes its defaults from DISPLAY, DBUS_SESSION_BUS_ADDRESS and
// XAUTHORITY, so running it inside the session to observe is enough.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "desktop_choice/desktop_choice.h"

namespace {

constexpr const char* kUsage =
    "usage: brisq-cua-desktop use simulated\n"
    "       brisq-cua-desktop use x11 [--display NAME] [--session-bus ADDRESS] [--xauthority PATH]\n"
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

std::optional<desktop_choice::Choice> x11_choice(const std::vector<std::string>& options, std::string& error) {
  desktop_choice::Choice choice{desktop_choice::Kind::X11, {env("DISPLAY").value_or(""), env("DBUS_SESSION_BUS_ADDRESS"), env("XAUTHORITY")}};
  for (std::size_t i = 0; i < options.size(); i += 2) {
    if (i + 1 >= options.size() || options[i + 1].empty() || options[i + 1].find('\n') != std::string::npos) {
      error = "option " + options[i] + " needs a value";
      return std::nullopt;
    }
    const std::string& value = options[i + 1];
    if (options[i] == "--display") {
      choice.x11.display = value;
    } else if (options[i] == "--session-bus") {
      choice.x11.session_bus = value;
    } else if (options[i] == "--xauthority") {
      choice.x11.xauthority = value;
    } else {
      error = "unknown option " + options[i];
      return std::nullopt;
    }
  }
  if (choice.x11.display.empty()) {
    error = "no X display: pass --display or set DISPLAY";
    return std::nullopt;
  }
  return choice;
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
  } else if (args[1] == "x11") {
    std::string error;
    const auto x11 = x11_choice({args.begin() + 2, args.end()}, error);
    if (!x11) return usage(error);
    choice = *x11;
  } else {
    return usage("unknown desktop " + args[1]);
  }
  if (const auto written = desktop_choice::write_choice(*home, choice); !written) {
    std::fprintf(stderr, "brisq-cua-desktop: %s\n", written.error().c_str());
    return 1;
  }
  std::printf("desktop: %s (%s)\n", args[1].c_str(), desktop_choice::settings_path(*home).c_str());
  return 0;
}
