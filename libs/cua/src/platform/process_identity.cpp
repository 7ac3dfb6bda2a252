// Process identity from the kernel's process table (/proc).
#include <sys/stat.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "cua/platform/workspace.h"

namespace cua::platform {

std::optional<ProcessStatus> read_process_status(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat_file) return std::nullopt;
  const std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: fields start after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  ProcessStatus status;
  for (int index = 3; fields >> field; ++index) {
    if (index == 3) status.ended = field == "Z" || field == "X";
    if (index == 4 && std::from_chars(field.data(), field.data() + field.size(), status.parent).ec != std::errc()) {
      return std::nullopt;
    }
    if (index == 22) {
      const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), status.start_time);
      if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
      return status;
    }
  }
  return std::nullopt;
}

std::optional<ProcessIdentity> read_process_identity(std::int32_t pid) {
  const auto status = read_process_status(pid);
  if (!status) return std::nullopt;
  const std::string base = "/proc/" + std::to_string(pid);
  ProcessIdentity id;
  id.pid = pid;
  id.start_time = status->start_time;
  struct stat st{};
  if (::stat(base.c_str(), &st) != 0) return std::nullopt;
  id.uid = st.st_uid;
  std::error_code ec;
  id.executable_path = std::filesystem::read_symlink(base + "/exe", ec).string();
  return id;
}

}  // namespace cua::platform
