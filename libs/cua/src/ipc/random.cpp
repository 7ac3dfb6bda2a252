/*
 * Draws random bytes from the kernel through /dev/urandom, as a whole Secret or as hex text cut
 * from one. A failure to open or read is returned as a service error, never as a partly filled
 * result.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "cua/encoding.h"
#include "cua/ipc.h"

namespace cua::ipc {
namespace {

SessionError random_error(const std::string& text) {
  return SessionError::service("secure random: " + text);
}

}  // namespace

SessionResult<Secret> secure_random_bytes() {
  const UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(random_error(system_error_text(errno)));
  Secret bytes{};
  std::size_t filled = 0;
  // A read may deliver less than asked, so the next one goes on at filled: after 20 of 32 bytes it
  // asks for 12. A signal that interrupts the read only repeats it.
  while (filled < bytes.size()) {
    const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(random_error(system_error_text(errno)));
    if (got == 0) return std::unexpected(random_error("unexpected end of file"));
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

// n counts bytes, not characters, so random_hex(16) gives 32 hex digits. A full Secret is drawn
// each time and its first n bytes are used, which is why n cannot exceed its size.
SessionResult<std::string> random_hex(std::size_t n) {
  if (n > Secret{}.size()) {
    return std::unexpected(random_error("at most 32 bytes can be drawn at once"));
  }
  const auto bytes = secure_random_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  return hex_encode(std::span(bytes->data(), n));
}

}  // namespace cua::ipc
