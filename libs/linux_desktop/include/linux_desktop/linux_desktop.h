// A real desktop behind the platform layer: applications, windows, window
// images, the capture stream, the accessibility tree (AT-SPI), the console
// lock, the privacy checks, input and the clipboard; on an X11 display (XTest,
// the CLIPBOARD selection) or in a GNOME Shell session on Wayland (through
// our shell extension).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cua/platform/backend.h"

namespace linux_desktop {

enum class Session : std::uint8_t { X11, GnomeWayland };

struct Settings {
  std::string display;                     // an X display name (":99") or a Wayland one ("wayland-0")
  std::optional<std::string> session_bus;  // that session's D-Bus address (screen saver, a11y bus; GNOME Shell)
  std::optional<std::string> xauthority;   // the X authority file, when the display needs one
  Session session = Session::X11;
};

// A backend over the session's windows and its accessibility bus; an error
// when either cannot be reached (on GNOME: when our extension does not answer).
std::expected<std::shared_ptr<cua::platform::Backend>, std::string> make_backend(const Settings& settings);

// Our GNOME Shell extension for the user of `home` (its data folder from
// XDG_DATA_HOME, else under home): its files written and the extension enabled
// in the settings of the session on `session_bus`; GNOME Shell loads it at its
// next start. Answers the folder it was put in.
std::expected<std::string, std::string> install_gnome_extension(const std::string& home,
                                                                const std::string& session_bus);
// The extension disabled (where a session bus is given) and its files removed;
// nothing to do when it is not there.
std::expected<void, std::string> remove_gnome_extension(const std::string& home,
                                                        const std::optional<std::string>& session_bus);
// Whether GNOME Shell on that bus answers with this build's extension; else why not.
std::expected<void, std::string> gnome_extension_answers(const std::string& session_bus);

struct Reopened {
  enum Outcome { NotRunning, Shown, NoWindow } outcome;
  std::int32_t pid;  // the running process, when there is one
};

// A reopen of the desktop entry `entry_id` when its application already runs:
// its minimized windows shown again and, unless `background`, its front window
// activated. A running application is never started a second time; one that
// runs without any window is reported as such, for the caller to decide.
std::expected<Reopened, std::string> reopen_running(const Settings& settings, const std::string& entry_id,
                                                    bool background);

// A process our launch tool started from the desktop entry `entry_id`, so that
// the application is known by that process and its children whatever their
// windows name: one file in `folder` (the per-user private folder's
// "launched" folder), named for the process and holding its start time and
// the entry's id.
std::filesystem::path default_launch_folder();
std::expected<void, std::string> record_launch(std::int32_t pid, std::string_view entry_id,
                                               const std::filesystem::path& folder = default_launch_folder());

// The families of programs whose accessibility waits for a screen reader.
enum class ProgramFamily : std::uint8_t { Chromium, Gecko, Qt, Other };

// What one program is, told from its desktop entry's id and its executable:
// its name among the known ones, else the files beside it (Chromium's and
// Electron's resource packs, Gecko's omni.ja), else the Qt library it links.
ProgramFamily program_family(const std::string& entry_id, const std::string& executable);

// What an application started here is given to turn its accessibility on: in
// its environment only, and on its command line (Chromium's renderer flag,
// never given to another program).
struct AccessibilitySwitches {
  std::vector<std::pair<std::string, std::string>> environment;
  std::vector<std::string> arguments;
};
AccessibilitySwitches accessibility_switches(ProgramFamily family);

// The browser family of a running process (Chromium, Gecko, else Other),
// told from its executable's name and place, never its contents.
ProgramFamily process_family(std::int32_t pid);

// For a family whose tree waits for a screen reader, why a running one shows
// none and what cures that, as a sentence's predicate ("keeps its web content
// hidden from accessibility; quit it and ..."); empty for any other family.
std::string hidden_tree_cure(ProgramFamily family);

}  // namespace linux_desktop
