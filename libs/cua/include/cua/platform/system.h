// Fixed system folders and the system tools the logic runs as child processes.
#pragma once

#include <string>

namespace cua::platform {

enum class SystemFolder {
  Applications,        // /Applications
  SystemApplications,  // /System/Applications
  SystemUtilities,     // /System/Applications/Utilities
};

enum class SystemTool {
  Open,           // /usr/bin/open
  Mdls,           // /usr/bin/mdls
  Screencapture,  // /usr/sbin/screencapture
};

class SystemPaths {
 public:
  virtual ~SystemPaths() = default;
  virtual std::string folder(SystemFolder which) = 0;
  // The executable that stands at the tool's path.
  virtual std::string tool(SystemTool which) = 0;
};

// The paths these stand for on macOS.
std::string macos_path(SystemFolder which);
std::string macos_path(SystemTool which);

}  // namespace cua::platform
