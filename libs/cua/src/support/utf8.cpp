/*
 * Checks UTF-8, repairs it and trims Unicode white space. Validation and repair walk the bytes
 * with the same sequence test, so they agree on what is valid; repair copies good sequences and
 * puts one U+FFFD in place of each bad prefix. Trimming works on the encoded bytes and returns a
 * view into the caller's text, which must outlive it.
 */
#include "cua/utf8.h"

#include <cstdint>

#include "support/utf8_sequence.h"

namespace cua {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t valid_sequence(std::string_view s, std::size_t i) {
  // ASCII is settled here because the shared helper expects a first byte that is not ASCII.
  if (static_cast<std::uint8_t>(s[i]) < 0x80) return 1;
  return support::utf8_sequence(s.data() + i, s.data() + s.size());
}

// Length of the maximal prefix of an invalid sequence that is replaced by one U+FFFD.
std::size_t invalid_prefix(std::string_view s, std::size_t i) {
  const auto c = static_cast<std::uint8_t>(s[i]);
  std::size_t want = 0;
  // Bytes that cannot start a sequence, such as a stray continuation byte or 0xC0, fall through to
  // a length of 1.
  if (c >= 0xC2 && c <= 0xDF) want = 2;
  else if (c >= 0xE0 && c <= 0xEF) want = 3;
  else if (c >= 0xF0 && c <= 0xF4) want = 4;
  else return 1;
  std::size_t n = 1;
  while (n < want && i + n < s.size()) {
    const auto x = static_cast<std::uint8_t>(s[i + n]);
    std::uint8_t lo = 0x80, hi = 0xBF;
    // Only the second byte has a narrower range. For ED A0 80 the A0 exceeds 9F, so the prefix is
    // 1 and the three bytes give three replacements; E2 82 before a letter gives a prefix of 2 and
    // a single replacement.
    if (n == 1) {
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (x < lo || x > hi) break;
    ++n;
  }
  return n;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = valid_sequence(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = valid_sequence(bytes, i);
    if (n != 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      // The prefix is at least 1, so the loop moves forward.
      i += invalid_prefix(bytes, i);
    }
  }
  return out;
}

namespace {

// The encodings of the Unicode White_Space characters beyond ASCII.
constexpr std::string_view kWideWhiteSpace[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool is_ascii_white_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Byte length of the white-space character that starts (or ends) `text`, or 0.
std::size_t leading_white_space(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_white_space(text.front())) return 1;
  for (const auto ws : kWideWhiteSpace) {
    if (text.starts_with(ws)) return ws.size();
  }
  return 0;
}

std::size_t trailing_white_space(std::string_view text) {
  if (text.empty()) return 0;
  if (is_ascii_white_space(text.back())) return 1;
  // Each entry starts with a lead byte, so in valid UTF-8 a match at the end cannot begin inside
  // another character.
  for (const auto ws : kWideWhiteSpace) {
    if (text.ends_with(ws)) return ws.size();
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (const std::size_t n = leading_white_space(text)) text.remove_prefix(n);
  while (const std::size_t n = trailing_white_space(text)) text.remove_suffix(n);
  return text;
}

}  // namespace cua
