// The deflate engine behind the PNG writer and the fast PNG reader (libdeflate), with
// one compressor and one decompressor kept per thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace cua::screen {

// CRC-32 as PNG chunks use it.
std::uint32_t crc32_of(std::span<const std::uint8_t> data);

// Compresses data as one zlib stream at the fast level and appends it to out.
std::expected<void, std::string> append_zlib_fast(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out);

// Inflates one zlib stream that must expand to exactly out.size() bytes.
std::expected<void, std::string> inflate_zlib_exact(std::span<const std::uint8_t> zdata, std::span<std::uint8_t> out);

}  // namespace cua::screen
