/*
 * Converts bytes to and from base64 and hex text. Base64 encoding handles three bytes at a time
 * through a pair table built at compile time, and decoding uses a reverse table built from the
 * same alphabet, so the two directions cannot drift apart. The decoders are strict: a wrong
 * length, an unknown character or nonzero leftover bits give nullopt rather than partial output.
 * Empty text decodes to an empty vector, which is distinct from failure.
 */
#include "cua/encoding.h"

#include <array>
#include <cstring>

namespace cua {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit value, so one 3-byte group is two lookups.
constexpr std::array<char, 2 * 4096> make_pair_table() {
  std::array<char, 2 * 4096> t{};
  for (std::size_t i = 0; i < 4096; ++i) {
    // The upper six bits choose the first character and the lower six the second: i = 77 splits
    // into 1 and 13, stored as "BN".
    t[2 * i] = kAlphabet[i >> 6];
    t[2 * i + 1] = kAlphabet[i & 63];
  }
  return t;
}
constexpr std::array<char, 2 * 4096> kPairs = make_pair_table();

// Valid entries are at most 63, so bit 0x80 marks an invalid one and survives OR-ing several
// lookups together. '=' is invalid too, which rejects padding in the middle of the text.
constexpr std::uint8_t kInvalid = 0xFF;
constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::size_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The destination must have room for 4 characters per started group of 3 bytes. No terminator is
// written; the return value is the count written.
std::size_t encode_into(char* dst, const std::uint8_t* src, std::size_t n) {
  char* const start = dst;
  const char* pairs = kPairs.data();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // "Man" is 0x4D616E; its 12-bit halves 0x4D6 and 0x16E look up "TW" and "Fu".
    const std::uint32_t v = (static_cast<std::uint32_t>(src[i]) << 16) |
                            (static_cast<std::uint32_t>(src[i + 1]) << 8) | src[i + 2];
    std::memcpy(dst, pairs + 2 * (v >> 12), 2);
    std::memcpy(dst + 2, pairs + 2 * (v & 0xFFF), 2);
    dst += 4;
  }
  const std::size_t rest = n - i;
  // Leftover bytes sit at the top of the 24-bit group with zeros below, and '=' fills the unused
  // places: "M" gives "TQ==" and "Ma" gives "TWE=".
  if (rest == 1) {
    const std::uint32_t v = static_cast<std::uint32_t>(src[i]) << 16;
    dst[0] = kAlphabet[(v >> 18) & 63];
    dst[1] = kAlphabet[(v >> 12) & 63];
    dst[2] = '=';
    dst[3] = '=';
    dst += 4;
  } else if (rest == 2) {
    const std::uint32_t v = (static_cast<std::uint32_t>(src[i]) << 16) | (static_cast<std::uint32_t>(src[i + 1]) << 8);
    dst[0] = kAlphabet[(v >> 18) & 63];
    dst[1] = kAlphabet[(v >> 12) & 63];
    dst[2] = kAlphabet[(v >> 6) & 63];
    dst[3] = '=';
    dst += 4;
  }
  return static_cast<std::size_t>(dst - start);
}

}  // namespace

void base64_encode_append(std::string& out, std::span<const std::uint8_t> data) {
  const std::size_t old = out.size();
  // Adding 2 rounds the group count up, so 4 bytes take 8 characters.
  const std::size_t add = 4 * ((data.size() + 2) / 3);
#if defined(__cpp_lib_string_resize_and_overwrite)
  // Avoids zeroing characters that are about to be overwritten. The callback gets the start of the
  // whole string, hence the offset, and must return the total length. `data` must not point into
  // `out`, as growing may move its buffer.
  out.resize_and_overwrite(old + add, [&](char* p, std::size_t) {
    return old + encode_into(p + old, data.data(), data.size());
  });
#else
  out.resize(old + add);
  encode_into(out.data() + old, data.data(), data.size());
#endif
}

std::string base64_encode(std::span<const std::uint8_t> data) {
  std::string out;
  base64_encode_append(out, data);
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  if (text.empty()) return out;
  std::size_t pad = 0;
  // The text holds at least four characters by now, so looking at the second to last is in bounds.
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  // Eight characters ending in "==" give 6 - 2 = 4 bytes.
  out.resize(text.size() / 4 * 3 - pad);

  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t full = text.size() / 4 - (pad != 0 ? 1 : 0);  // quads without padding
  std::uint8_t* dst = out.data();
  for (std::size_t q = 0; q < full; ++q, src += 4, dst += 3) {
    const std::uint32_t a = kDecode[src[0]], b = kDecode[src[1]], c = kDecode[src[2]], d = kDecode[src[3]];
    if (((a | b | c | d) & 0x80) != 0) return std::nullopt;  // an invalid character
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    dst[0] = static_cast<std::uint8_t>(v >> 16);
    dst[1] = static_cast<std::uint8_t>(v >> 8);
    dst[2] = static_cast<std::uint8_t>(v);
  }
  // `src` and `dst` now stand at the last quad, kept out of the loop because its '=' would look up
  // as invalid.
  if (pad != 0) {
    const std::uint32_t a = kDecode[src[0]], b = kDecode[src[1]];
    if (((a | b) & 0x80) != 0) return std::nullopt;
    if (pad == 2) {
      // "xx==": the low 4 bits of the second character must be zero (canonical form).
      if ((b & 0x0F) != 0) return std::nullopt;
      // For "TQ==", a = 19 and b = 16 give 76 | 1 = 77, the byte for "M".
      dst[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
    } else {
      const std::uint32_t c = kDecode[src[2]];
      // Two bits of the third character have no byte to go to and must be zero: "TWE=" passes,
      // while "TWF=" is refused instead of decoding to the same bytes.
      if ((c & 0x80) != 0 || (c & 0x03) != 0) return std::nullopt;
      dst[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
      dst[1] = static_cast<std::uint8_t>(((b & 0x0F) << 4) | (c >> 2));
    }
  }
  return out;
}

std::string hex_encode(std::span<const std::uint8_t> data) {
  std::string out(2 * data.size(), '\0');
  char* dst = out.data();
  for (const std::uint8_t b : data) {
    *dst++ = kHexDigits[b >> 4];
    *dst++ = kHexDigits[b & 0x0F];
  }
  return out;
}

// Upper and lower case may be mixed, so "4d" and "4D" both give 0x4D. An odd length is refused
// because half a byte would be left over.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

}  // namespace cua
