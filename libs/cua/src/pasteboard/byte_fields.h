// Little-endian u64 fields and length-prefixed byte strings, for the
// pasteboard's own binary formats.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cua::byte_fields {

// Shifts out the low byte first, whatever the host's byte order: 0x0102 becomes 02 01 and six zero
// bytes.
inline void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline void put_bytes(std::string& out, std::string_view bytes) {
  put_u64(out, bytes.size());
  out += bytes;
}

inline bool get_u64(std::string_view& in, std::uint64_t& v) {
  if (in.size() < 8) return false;
  v = 0;
  // The unsigned char cast keeps bytes from 0x80 up from being sign-extended.
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{static_cast<unsigned char>(in[i])} << (8 * i);
  in.remove_prefix(8);
  return true;
}

inline bool get_bytes(std::string_view& in, std::string_view& out) {
  std::uint64_t n = 0;
  // When the length exceeds the remaining input, its eight bytes have already been consumed.
  if (!get_u64(in, n) || n > in.size()) return false;
  out = in.substr(0, n);
  in.remove_prefix(n);
  return true;
}

}  // namespace cua::byte_fields
