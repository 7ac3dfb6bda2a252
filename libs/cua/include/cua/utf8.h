// UTF-8 validation, lossy conversion (invalid sequences become U+FFFD) and
// white-space trimming.
#pragma once

#include <string>
#include <string_view>

namespace cua {

bool is_valid_utf8(std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);

// Removes Unicode White_Space characters from both ends; invalid bytes count
// as text.
std::string_view trim_white_space(std::string_view text);

}  // namespace cua
