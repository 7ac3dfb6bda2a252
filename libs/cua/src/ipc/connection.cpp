/*
 * Turns a path into a Unix socket address, and a connected socket into a reader and a writer.
 */
#include "ipc/connection.h"

#include <sys/socket.h>

#include <cstring>

namespace cua::ipc {

std::optional<sockaddr_un> unix_socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // Room is needed for the terminating null: with the 108 bytes of Linux, 107 characters fit and
  // 108 do not.
  if (text.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

SessionResult<Connection> prepare_connection(UniqueFd socket) {
  if (auto ok = set_receive_timeout(socket.get(), kSocketTimeout); !ok) return std::unexpected(ok.error());
  if (auto ok = set_send_timeout(socket.get(), kSocketTimeout); !ok) return std::unexpected(ok.error());
  // Duplicate before the socket is moved into the reader. Time-outs belong to the underlying
  // socket, so the duplicate shares them.
  auto writer = duplicate_fd(socket.get());
  if (!writer) return std::unexpected(writer.error());
  return Connection{IpcReader(std::move(socket)), std::move(*writer)};
}

}  // namespace cua::ipc
