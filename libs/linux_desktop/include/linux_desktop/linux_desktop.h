// A real desktop: an X11 display and its AT-SPI accessibility bus behind the
// platform layer: applications, windows, window images, the capture stream, the
// accessibility tree, the console lock, the privacy checks, input (XTest) and
// the clipboard (the CLIPBOARD selection).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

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

}  // namespace linux_desktop
