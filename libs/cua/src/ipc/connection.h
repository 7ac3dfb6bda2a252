// What the client's and the service's ends of a connection share.
#pragma once

#include <sys/un.h>

#include <filesystem>
#include <optional>

#include "cua/ipc.h"

namespace cua::ipc {

// The address of the socket file at path; nothing when the path does not fit.
std::optional<sockaddr_un> unix_socket_address(const std::filesystem::path& path);

// A connected socket as both ends use it: the socket for reading and a
// duplicate for writing, both with the socket time-outs set.
struct Connection {
  IpcReader reader;
  UniqueFd writer;
};

SessionResult<Connection> prepare_connection(UniqueFd socket);

}  // namespace cua::ipc
