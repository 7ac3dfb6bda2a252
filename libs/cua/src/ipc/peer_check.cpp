/*
 * Asks the kernel who is at the other end of a Unix socket and holds the claims of a hello against
 * that answer.
 */
#include "ipc/peer_check.h"

#include <unistd.h>

#include <cerrno>

namespace cua::ipc {

// SO_PEERCRED gives the pid and user the kernel recorded when the connection was made, so the
// peer's own messages cannot alter them.
std::expected<ucred, std::string> peer_credentials(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
    return std::unexpected("peer credentials: " + system_error_text(errno));
  }
  return cred;
}

std::expected<void, std::string> check_peer_proof(const ucred& peer, std::uint32_t pid,
                                                  std::string_view nonce, std::string_view proof,
                                                  const Secret& secret) {
  if (peer.uid != ::geteuid()) return std::unexpected("peer belongs to another user");
  if (static_cast<std::uint32_t>(peer.pid) != pid) {
    return std::unexpected("hello pid does not match the connecting process");
  }
  // By now pid equals the kernel's value, so the proof is verified for the process that really
  // connected.
  if (!proof_matches(secret, pid, nonce, proof)) return std::unexpected("hello proof does not verify");
  return {};
}

}  // namespace cua::ipc
