/*
 * Manages ownership of file descriptors and sets socket time-outs, turning failed system calls
 * into session errors. A UniqueFd holding -1 is empty, and closing or releasing returns it to that
 * state.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cua/ipc.h"

namespace cua::ipc {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test, self-assignment would close the descriptor it is meant to keep.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

// Ownership passes to the caller, who must now close the descriptor.
int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string system_error_text(int error) { return std::strerror(error); }

namespace {

// Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. A zero value turns
// the time-out off, by the rules of these socket options.
SessionResult<void> set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) {
    return std::unexpected(SessionError::service(system_error_text(errno)));
  }
  return {};
}

}  // namespace

SessionResult<void> set_receive_timeout(int fd, std::chrono::milliseconds timeout) {
  return set_timeout(fd, SO_RCVTIMEO, timeout);
}

SessionResult<void> set_send_timeout(int fd, std::chrono::milliseconds timeout) {
  return set_timeout(fd, SO_SNDTIMEO, timeout);
}

SessionResult<UniqueFd> duplicate_fd(int fd) {
  // Sets close-on-exec in the same call, leaving no gap in which another thread could spawn a
  // child that inherits the copy.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(SessionError::service(system_error_text(errno)));
  return UniqueFd(copy);
}

}  // namespace cua::ipc
