// The capture stream: a thread that copies the filtered application's window
// (or the display area) through shared memory at the configured interval.
#pragma once

#include <memory>
#include <string>

#include "cua/platform/capture_stream.h"

namespace linux_desktop {

std::unique_ptr<cua::platform::Stream> make_stream(std::string display_name,
                                                   const cua::platform::ContentFilter& filter,
                                                   const cua::platform::StreamConfiguration& configuration);

}  // namespace linux_desktop
