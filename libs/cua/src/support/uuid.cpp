/*
 * Draws bytes from the operating system and formats them as a version 4 UUID. The system call is
 * tried first and the random device second; if both fail, an error event is emitted and the
 * process aborts, so callers never receive a predictable identifier.
 */
#include "cua/uuid.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "cua/events.h"
#include "support/os_random.h"

#if defined(__linux__)
#include <sys/random.h>
#elif defined(__APPLE__)
#include <sys/random.h>  // getentropy
#endif

namespace cua {
namespace support {
namespace {

bool from_syscall(std::span<std::uint8_t> out) {
#if defined(__linux__)
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
#elif defined(__APPLE__)
  for (std::size_t done = 0; done < out.size();) {
    // getentropy refuses requests above 256 bytes, so 600 bytes are fetched as 256, 256 and 88.
    const std::size_t chunk = std::min<std::size_t>(256, out.size() - done);
    if (::getentropy(out.data() + done, chunk) != 0) return false;
    done += chunk;
  }
  return true;
#else
  (void)out;
  return false;
#endif
}

bool from_device(std::span<std::uint8_t> out) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // End of file also stops the loop, and the length check below then reports failure.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == out.size();
}

}  // namespace

bool os_random_bytes(std::span<std::uint8_t> out) {
  // The device refills the whole span, overwriting what a failed system call left.
  return out.empty() || from_syscall(out) || from_device(out);
}

}  // namespace support

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  if (!support::os_random_bytes(b)) {
    // Without any random source a "random" identifier cannot be honest. Library
    // code prints nothing of its own; the reason goes to the event sink.
    events::emit("brisq_cua::support", events::Level::Error, "no operating-system random source");
    std::abort();
  }
  // The mask keeps the low four random bits: 0xAB becomes 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  // Six random bits survive, so 0xFF becomes 0xBF and this group starts with 8, 9, a or b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10xx (RFC 4122)

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before these bytes give groups of 8, 4, 4, 4 and 12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace cua
