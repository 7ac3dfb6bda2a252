// The capture stream: a thread that grabs the filtered application's window
// (or the screen area) at the configured interval, over its own connection to
// the window system.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "cua/platform/capture_stream.h"
#include "window_system.h"

namespace linux_desktop {

// A connection of the stream's own, made when it starts.
using OpenWindowSystem = std::function<std::expected<std::shared_ptr<WindowSystem>, std::string>()>;

std::unique_ptr<cua::platform::Stream> make_stream(OpenWindowSystem open, const cua::platform::ContentFilter& filter,
                                                   const cua::platform::StreamConfiguration& configuration);

}  // namespace linux_desktop
