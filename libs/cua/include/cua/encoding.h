// Byte encodings: standard base64 (padded, no line breaks) and lowercase hex.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cua {

std::string base64_encode(std::span<const std::uint8_t> data);
void base64_encode_append(std::string& out, std::span<const std::uint8_t> data);
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

std::string hex_encode(std::span<const std::uint8_t> data);  // lowercase, high nibble first
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace cua
