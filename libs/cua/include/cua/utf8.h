// UTF-8 validation and lossy conversion (invalid sequences become U+FFFD).
#pragma once

#include <string>
#include <string_view>

namespace cua {

bool is_valid_utf8(std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);

}  // namespace cua
