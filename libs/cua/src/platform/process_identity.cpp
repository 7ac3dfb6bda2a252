// Process identity from the kernel's process table (/proc).
#include <sys/stat.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "cua/platform/workspace.h"

namespace cua::platform {

// Gives nullopt if the process is gone or its stat line cannot be parsed.
std::optional<ProcessIdentity> read_process_identity(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream stat_file(base + "/stat");
  if (!stat_file) return std::nullopt;
  const std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: fields start after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips the parenthesis and the space after it, so the first field read is number 3, the state.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  ProcessIdentity id;
  id.pid = pid;
  for (int index = 3; fields >> field; ++index) {
    // Field 22 is the start time in clock ticks since boot; together with the pid it identifies
    // one process.
    if (index == 22) {
      const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), id.start_time);
      if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
      break;
    }
  }
  struct stat st{};
  if (::stat(base.c_str(), &st) != 0) return std::nullopt;
  id.uid = st.st_uid;
  std::error_code ec;
  // The link may be unreadable, as for another user's process; the path is then empty, but the
  // identity is still returned.
  id.executable_path = std::filesystem::read_symlink(base + "/exe", ec).string();
  return id;
}

}  // namespace cua::platform
