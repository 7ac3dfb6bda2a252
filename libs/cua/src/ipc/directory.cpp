/*
 * Names the per-user directory for sockets, creates it when absent and verifies it before handing
 * out its path. Socket names combine the client's pid with a token, so several sockets of one
 * process can be told apart.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cua/ipc.h"

namespace cua::ipc {
namespace {

// A directory with permission bits exactly 0700 and no set-ID or sticky bits.
constexpr mode_t kPrivateDirectoryMode = S_IFDIR | 0700;

}  // namespace

std::filesystem::path ipc_directory_path(uid_t euid) {
  return std::filesystem::path(kIpcBaseDir) / ("bq-cua-" + std::to_string(euid));
}

SessionResult<std::filesystem::path> ensure_private_directory(const std::filesystem::path& dir,
                                                              uid_t owner) {
  // An existing directory is acceptable at this point; the checks below judge it just like a new
  // one.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(
        SessionError::service("create Computer Use IPC directory: " + system_error_text(errno)));
  }
  struct stat st {};
  // lstat does not follow links, so a symbolic link shows its own file type and fails the mode
  // comparison even if its target would pass.
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(SessionError::service(system_error_text(errno)));
  }
  // Anything else (a link, other permissions, another owner) is refused, never repaired.
  if (st.st_mode != kPrivateDirectoryMode || st.st_uid != owner) {
    return std::unexpected(SessionError::service("Computer Use IPC directory is unsafe"));
  }
  return dir;
}

SessionResult<std::filesystem::path> ensure_ipc_directory() {
  // The effective user id serves both as part of the name and as the required owner.
  const uid_t euid = ::geteuid();
  return ensure_private_directory(ipc_directory_path(euid), euid);
}

std::string service_socket_name(pid_t client_pid, std::string_view token) {
  return "service-" + std::to_string(client_pid) + "-" + std::string(token) + ".sock";
}

std::string rpc_socket_name(pid_t client_pid, std::string_view token) {
  return "rpc-" + std::to_string(client_pid) + "-" + std::string(token) + ".sock";
}

}  // namespace cua::ipc
