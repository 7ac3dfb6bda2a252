// Random (version 4) UUIDs from the operating system's random source.
#pragma once

#include <string>

namespace cua {

// Lowercase, hyphenated, 36 characters.
std::string new_uuid_v4();

}  // namespace cua
