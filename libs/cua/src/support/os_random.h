// The operating system's random source (getrandom, then /dev/urandom).
#pragma once

#include <cstdint>
#include <span>

namespace cua::support {

// Fills `out` entirely; false when no random source could deliver.
bool os_random_bytes(std::span<std::uint8_t> out);

}  // namespace cua::support
