/*
 * The helper's side of startup: turns the hex secret back into bytes and takes a single client
 * connection on a Unix socket. accept_one_client checks the path, binds, listens and polls for a
 * client until its deadline. The listener and the socket file are gone when it returns, so nobody
 * else can connect by that path. It hands back a bare descriptor; who is at the other end is
 * settled later, in the handshake.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "cua/encoding.h"
#include "cua/ipc.h"
#include "ipc/connection.h"

namespace cua::ipc {
namespace {

std::string failure(std::string_view what, int error) {
  return std::string(what) + ": " + system_error_text(error);
}

// The socket must sit directly in the private per-user directory.
std::expected<void, std::string> check_socket_location(const std::filesystem::path& socket_path) {
  const auto dir = ensure_ipc_directory();
  if (!dir) return std::unexpected(dir.error().display());
  // The parent must be the directory itself: with /d as the directory, /d/s passes and /d/sub/s
  // does not. Paths are compared as text, so symbolic links are not resolved.
  if (socket_path.parent_path().lexically_normal() != dir->lexically_normal() ||
      socket_path.filename().empty()) {
    return std::unexpected("socket path is not inside " + dir->string());
  }
  return {};
}

}  // namespace

std::optional<Secret> parse_secret(std::string_view hex) {
  // Two hex digits stand for one byte, so a 32-byte secret needs exactly 64 characters.
  if (hex.size() != 2 * Secret{}.size()) return std::nullopt;
  const auto bytes = hex_decode(hex);
  if (!bytes || bytes->size() != Secret{}.size()) return std::nullopt;
  Secret secret{};
  std::copy(bytes->begin(), bytes->end(), secret.begin());
  return secret;
}

std::expected<UniqueFd, std::string> accept_one_client(const std::filesystem::path& socket_path,
                                                       std::chrono::milliseconds wait) {
  if (auto ok = check_socket_location(socket_path); !ok) return std::unexpected(ok.error());
  const auto address = unix_socket_address(socket_path);
  if (!address) return std::unexpected("socket path is too long");

  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return std::unexpected(failure("socket", errno));
  // bind creates the socket file and fails if the path already exists. The guard that removes the
  // file is declared only after this succeeds, so a file that was there before is left alone.
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return std::unexpected(failure("bind " + socket_path.string(), errno));
  }
  // The file is ours from here; it goes when the one connection is taken or on failure.
  struct RemoveOnExit {
    const std::filesystem::path& path;
    ~RemoveOnExit() { remove_socket_file(path); }
  } remove_on_exit{socket_path};
  // Clients can connect from here on. Between bind and listen the file exists but connecting is
  // refused, which the waiting client treats as a reason to try again.
  if (::listen(listener.get(), 1) != 0) return std::unexpected(failure("listen", errno));
  // On Linux a receive timeout also applies to accept. It makes accept4 return with EAGAIN now and
  // then, so the loop below gets to look at its deadline instead of blocking for good.
  if (auto ok = set_receive_timeout(listener.get(), kSocketTimeout); !ok) {
    return std::unexpected(ok.error().message());
  }
  const Deadline deadline = deadline_after(wait);
  while (MonotonicClock::now() <= deadline) {
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return std::unexpected(failure("accept", errno));
    }
  }
  return std::unexpected("no client connected in time");
}

}  // namespace cua::ipc
