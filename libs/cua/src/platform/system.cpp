/*
 * Maps the system folders and tools to their fixed macOS paths, without looking at the disk.
 */
#include "cua/platform/system.h"

namespace cua::platform {

std::string macos_path(SystemFolder which) {
  switch (which) {
    case SystemFolder::Applications:
      return "/Applications";
    case SystemFolder::SystemApplications:
      return "/System/Applications";
    case SystemFolder::SystemUtilities:
      return "/System/Applications/Utilities";
  }
  // Reached only by a value outside the enumerators above, which gives an empty path.
  return {};
}

std::string macos_path(SystemTool which) {
  switch (which) {
    case SystemTool::Open:
      return "/usr/bin/open";
    case SystemTool::Mdls:
      return "/usr/bin/mdls";
    case SystemTool::Screencapture:
      return "/usr/sbin/screencapture";
  }
  return {};
}

}  // namespace cua::platform
