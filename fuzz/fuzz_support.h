// What the fuzz targets share: a connected socket whose peer has sent the
// input and hung up, and the check that turns a broken invariant into a crash
// libFuzzer reports.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cua/ipc.h"

namespace fuzz {

// Inputs above this are refused: they fit a socket's buffer whole, so the
// writer never waits for the reader.
inline constexpr std::size_t kMaxStreamInput = 64 * 1024;

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "broken invariant: %s\n", what);
  std::abort();
}

// A stream socket from which the reader receives `bytes` and then the end of input.
struct FedSocket {
  cua::ipc::UniqueFd reader;
  cua::ipc::UniqueFd writer;  // write side already shut down; kept open for replies
};

inline FedSocket feed_socket(std::string_view bytes) {
  int fds[2] = {-1, -1};
  require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  FedSocket s{cua::ipc::UniqueFd(fds[0]), cua::ipc::UniqueFd(fds[1])};
  const int buffer = 4 * static_cast<int>(kMaxStreamInput);
  ::setsockopt(s.writer.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t put = ::send(s.writer.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    require(put > 0, "feeding the socket");
    sent += static_cast<std::size_t>(put);
  }
  ::shutdown(s.writer.get(), SHUT_WR);
  return s;
}

}  // namespace fuzz
