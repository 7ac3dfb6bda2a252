// Who may say hello to a helper: a process of the same user whose pid is the
// one it names and whose proof verifies. Both helper modes check the same way.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "cua/ipc.h"

namespace cua::ipc {

std::expected<ucred, std::string> peer_credentials(int fd);

// Why a hello is refused; the secret and the proof never appear in the text.
std::expected<void, std::string> check_peer_proof(const ucred& peer, std::uint32_t pid,
                                                  std::string_view nonce, std::string_view proof,
                                                  const Secret& secret);

}  // namespace cua::ipc
