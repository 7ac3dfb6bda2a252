// A real desktop: an X11 display and its AT-SPI accessibility bus behind the
// platform layer: applications, windows, window images, the capture stream, the
// accessibility tree, the console lock, the privacy checks, input (XTest) and
// the clipboard (the CLIPBOARD selection).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cua/platform/backend.h"

namespace linux_desktop {

struct Settings {
  std::string display;                     // an X display name, e.g. ":99"
  std::optional<std::string> session_bus;  // that session's D-Bus address (screen saver, a11y bus fallback)
  std::optional<std::string> xauthority;   // the X authority file, when the display needs one
};

// A backend over the display and its accessibility bus; an error when either
// cannot be reached.
std::expected<std::shared_ptr<cua::platform::Backend>, std::string> make_backend(const Settings& settings);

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
