/*
 * Cleans and measures text for the semantic code, working on UTF-8 characters rather than bytes.
 * Most scans step through decode, which gives a code point and its byte length, so cuts and trims
 * fall on character boundaries. trimmed and first_chars return views into their input, which must
 * outlive them; collapsed and normalised build new strings and turn double quotes into
 * apostrophes.
 */
#include "semantic/text.h"

#include <algorithm>

namespace cua::semantic::text {
namespace {

struct Decoded {
  char32_t cp;
  std::size_t length;
};

// Strings from the accessibility layer are valid UTF-8; a stray byte counts
// as one character of its own.
Decoded decode(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = 1;
  char32_t cp = b;
  if (b >= 0xF0) {
    n = 4;
    // The mask keeps the payload bits of the lead byte, and the loop below adds six bits per
    // following byte: E2 80 A6 gives 2, then 0x80, then 0x2026.
    cp = b & 0x07;
  } else if (b >= 0xE0) {
    n = 3;
    cp = b & 0x0F;
  } else if (b >= 0xC0) {
    n = 2;
    cp = b & 0x1F;
  }
  // A sequence cut off by the end of the string is read as a single byte, so callers neither run
  // past the end nor stop advancing.
  if (i + n > s.size()) return {b, 1};
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n};
}

bool is_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Replacing byte by byte is enough, since an ASCII quote never occurs inside a multi-byte UTF-8
// character.
void quotes_to_apostrophes(std::string& s) { std::replace(s.begin(), s.end(), '"', '\''); }

}  // namespace

std::string collapsed(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_space = false;
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode(s, i);
    if (is_whitespace(d.cp)) {
      // Nothing is pending while the output is empty, which drops leading whitespace; trailing
      // whitespace stays pending and is never written.
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(s.substr(i, d.length));
    }
    i += d.length;
  }
  quotes_to_apostrophes(out);
  return out;
}

std::string_view trimmed(std::string_view s) {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last non-whitespace character
  bool seen = false;
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode(s, i);
    if (!is_whitespace(d.cp)) {
      if (!seen) begin = i;
      seen = true;
      end = i + d.length;
    }
    i += d.length;
  }
  return seen ? s.substr(begin, end - begin) : std::string_view();
}

bool is_blank(std::string_view s) { return trimmed(s).empty(); }

std::string_view first_chars(std::string_view s, std::size_t max_chars, bool& cut) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < max_chars; ++count) i += decode(s, i).length;
  cut = i < s.size();
  return s.substr(0, i);
}

std::string normalised(std::string_view s) {
  std::string unified;
  unified.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\r') {
      unified.push_back(s[i]);
    } else {
      unified.push_back('\n');
      // Skipping the newline after a carriage return makes the pair one line break instead of two.
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    }
  }
  bool cut = false;
  std::string out(first_chars(trimmed(unified), kMaxFieldChars, cut));
  // The ellipsis is added on top of the limit, so a cut result has kMaxFieldChars + 1 characters.
  if (cut) out.append("\u2026");
  quotes_to_apostrophes(out);
  return out;
}

bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode(s, i);
    if (d.cp < 0x20 || (d.cp >= 0x7F && d.cp <= 0x9F)) return true;
    i += d.length;
  }
  return false;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace cua::semantic::text
