// Byte encodings: standard base64 (padded, no line breaks) and lowercase hex.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cua {

// Alphabet A-Z a-z 0-9 + /, "=" padding; the output is 4 * ceil(n / 3) characters.
std::string base64_encode(std::span<const std::uint8_t> data);
void base64_encode_append(std::string& out, std::span<const std::uint8_t> data);
// Strict: padded length (a multiple of 4), no whitespace or other characters, "="
// only as the final one or two characters, and unused trailing bits zero.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

std::string hex_encode(std::span<const std::uint8_t> data);  // lowercase, high nibble first
// Even length, digits of either case; nothing for anything else.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace cua
