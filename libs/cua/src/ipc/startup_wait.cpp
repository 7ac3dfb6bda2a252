/*
 * Waits until a freshly started helper accepts a connection on its socket. Connecting is retried
 * at a fixed interval until it works, the caller cancels, the child exits or the startup time is
 * up. The texts for these failures come from wording, so callers can phrase them their own way.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "cua/ipc.h"
#include "ipc/connection.h"

namespace cua::ipc {
namespace {

// One connection attempt; the errno of the failure otherwise.
std::expected<UniqueFd, int> try_connect(const std::filesystem::path& path) {
  const auto address = unix_socket_address(path);
  if (!address) return std::unexpected(ENAMETOOLONG);
  // Each attempt gets a new socket, because POSIX leaves the state of a socket unspecified after a
  // failed connect.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(errno);
  // Bounds a connect that would wait for room in a full backlog.
  if (!set_send_timeout(fd.get(), kSocketTimeout)) return std::unexpected(errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return std::unexpected(errno);
  }
  return fd;
}

}  // namespace

SessionResult<UniqueFd> wait_for_service_socket(const std::filesystem::path& socket_path,
                                                ChildProcess& child, const OptionalCancel& cancel,
                                                const StartupWording& wording) {
  const Deadline deadline = deadline_after(kStartupWait);
  const auto fail = [](std::string_view text) {
    return std::unexpected(SessionError::service(std::string(text)));
  };
  for (;;) {
    if (cancel && cancel->is_cancelled()) return fail(wording.cancelled);
    if (MonotonicClock::now() > deadline) return fail(wording.timed_out);
    auto connected = try_connect(socket_path);
    if (connected) return std::move(*connected);
    const int connect_error = connected.error();
    // A failed connect is expected while the helper is still starting, but not once it has exited.
    // Without this check a helper that dies at once would be noticed only when the startup time is
    // up.
    const auto exited = child.has_exited();
    if (!exited) return std::unexpected(exited.error());
    if (*exited) return fail(wording.exited);
    // Only here is the reason of the latest failed connect known, so the deadline is checked again
    // to report it. If connect_failed is empty, the loop sleeps once more and the check at its top
    // reports the plain timeout.
    if (MonotonicClock::now() > deadline && !wording.connect_failed.empty()) {
      return fail(std::string(wording.connect_failed) + system_error_text(connect_error));
    }
    std::this_thread::sleep_for(kStartupPoll);
  }
}

}  // namespace cua::ipc
