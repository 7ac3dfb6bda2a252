/*
 * Moves a cursor over JSON text to check its grammar and find where values end, without decoding
 * them. value picks a scanner by the first character, and object and array call it again for their
 * contents, passing down the nesting depth. On success the cursor is left just past the value; on
 * failure it keeps the first message while false is handed up. Before calling value, array tries
 * integer_run, which takes plain integers up to 64 bytes at a time through block_masks and
 * integer_block, then singly. check_document applies this to a whole text and rejects leftovers.
 */
#include "json/scan.h"

#include <array>

#include "support/utf8_sequence.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cua::json::scan {
namespace {

// Byte classes inside a string: 0 plain ASCII, 1 quote, 2 backslash,
// 3 control character, 4 start of a multi-byte UTF-8 sequence (or invalid).
constexpr std::array<std::uint8_t, 256> kStringClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 3;
  t['"'] = 1;
  t['\\'] = 2;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 4;
  return t;
}();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Checks the form of an escape without decoding it; whether surrogates pair up is not looked at
// here.
bool escape(Cursor& c) {
  // c.p stands on the character after the backslash.
  if (c.at_end()) return c.fail("EOF while parsing a string");
  switch (*c.p) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': ++c.p; return true;
    case 'u':
      if (c.end - c.p < 5 || !is_hex(c.p[1]) || !is_hex(c.p[2]) || !is_hex(c.p[3]) || !is_hex(c.p[4])) {
        return c.fail("invalid escape");
      }
      c.p += 5;
      return true;
    default: return c.fail("invalid escape");
  }
}

bool digits(Cursor& c) {
  // Fails without a message, so number can choose the wording.
  if (c.at_end() || !is_digit(*c.p)) return false;
  while (c.p < c.end && is_digit(*c.p)) ++c.p;
  return true;
}

bool number(Cursor& c) {
  if (c.peek() == '-') ++c.p;
  if (c.peek() == '0') {
    ++c.p;
  } else if (!digits(c)) {
    return c.fail("invalid number");
  }
  if (c.peek() == '.') {
    ++c.p;
    if (!digits(c)) return c.fail("invalid number");
  }
  if (c.peek() == 'e' || c.peek() == 'E') {
    ++c.p;
    if (c.peek() == '+' || c.peek() == '-') ++c.p;
    if (!digits(c)) return c.fail("invalid number");
  }
  // Digits are consumed greedily above, so only a leading zero gets here with a digit left: "01"
  // stops after the 0.
  if (c.p < c.end && is_digit(*c.p)) return c.fail("invalid number");
  return true;
}

// Only the prefix is compared: "truex" passes and leaves the x for the caller to reject.
bool literal(Cursor& c, std::string_view word) {
  if (static_cast<std::size_t>(c.end - c.p) < word.size() || std::string_view(c.p, word.size()) != word) {
    return c.fail("expected value");
  }
  c.p += word.size();
  return true;
}

// Arrays of small integers (a PNG's bytes) dominate our traffic: scan runs of
// "digits," without going through the general value dispatch. Stops before any
// element that is not a plain integer, leaving it to the general path.
void integer_run(Cursor& c) {
  const char* p = c.p;  // always at the start of an element
  bool took_comma = false;
  // Passing 64 turns off the digit limit, since only grammar matters here and not the size of a
  // number. More than 64 bytes must remain, so p stays inside the text even after a full block.
  for (std::size_t taken; c.end - p > 64 && (taken = integer_block(block_masks(p), 64)) != 0;) {
    p += taken;
    took_comma = true;
  }
  while (c.end - p >= 4) {
    const SmallInt n = small_int_then_comma(p);
    // Take the element and its comma only when another element follows.
    if (!n.ok || c.end - p <= n.length + 1 || !is_digit(p[n.length + 1])) break;
    p += n.length + 1;
    took_comma = true;
  }
  const char* q = p;
  if (q < c.end && *q == '0') {
    ++q;
  } else {
    while (q < c.end && is_digit(*q)) ++q;
  }
  if (q == p || (q < c.end && (*q == '.' || *q == 'e' || *q == 'E' || is_digit(*q)))) {
    // Leave this element, and the comma before it, to the general path.
    if (took_comma) c.p = p - 1;
    return;
  }
  c.p = q;  // the last plain integer of the run; its comma is left to the caller
}

bool array(Cursor& c, std::size_t depth) {
  ++c.p;  // '['
  c.skip_space();
  if (c.peek() == ']') {
    ++c.p;
    return true;
  }
  for (;;) {
    const char* before = c.p;
    integer_run(c);
    // An unmoved cursor means integer_run took nothing, so value must scan the element. After a
    // run the cursor stands just past an integer, where the code below expects it.
    if (c.p == before && !value(c, depth)) return false;
    c.skip_space();
    if (c.at_end()) return c.fail("EOF while parsing a list");
    if (*c.p == ']') {
      ++c.p;
      return true;
    }
    if (*c.p != ',') return c.fail("expected `,` or `]`");
    ++c.p;
    c.skip_space();
  }
}

bool object(Cursor& c, std::size_t depth) {
  ++c.p;  // '{'
  c.skip_space();
  if (c.peek() == '}') {
    ++c.p;
    return true;
  }
  for (;;) {
    if (c.peek() != '"') return c.fail(c.at_end() ? "EOF while parsing an object" : "key must be a string");
    if (!string(c)) return false;
    c.skip_space();
    if (c.peek() != ':') return c.fail(c.at_end() ? "EOF while parsing an object" : "expected `:`");
    ++c.p;
    c.skip_space();
    if (!value(c, depth)) return false;
    c.skip_space();
    if (c.at_end()) return c.fail("EOF while parsing an object");
    if (*c.p == '}') {
      ++c.p;
      return true;
    }
    if (*c.p != ',') return c.fail("expected `,` or `}`");
    ++c.p;
    c.skip_space();
  }
}

}  // namespace

// Reads exactly 64 bytes from p in either branch, so the caller must have checked that they exist.
BlockMasks block_masks(const char* p) {
  BlockMasks m{0, 0, 0};
#if defined(__SSE2__)
  for (int i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const auto shift = static_cast<unsigned>(16 * i);
    const auto mask = [&](__m128i eq) {
      return static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(eq))) << shift;
    };
    m.comma |= mask(_mm_cmpeq_epi8(v, _mm_set1_epi8(',')));
    m.zero |= mask(_mm_cmpeq_epi8(v, _mm_set1_epi8('0')));
    // '0'..'9' as a signed range test: (v - '0') in [0, 9].
    const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
    m.digit |= mask(_mm_andnot_si128(_mm_cmplt_epi8(d, _mm_setzero_si128()), _mm_cmplt_epi8(d, _mm_set1_epi8(10))));
  }
#else
  for (unsigned i = 0; i < 64; ++i) {
    const std::uint64_t bit = 1ull << i;
    if (p[i] == ',') m.comma |= bit;
    if (p[i] == '0') m.zero |= bit;
    if (p[i] >= '0' && p[i] <= '9') m.digit |= bit;
  }
#endif
  return m;
}

std::size_t integer_block(const BlockMasks& m, unsigned max_digits) {
  // The comma test also guards __builtin_clzll, whose result is undefined for zero.
  if (m.comma == 0 || (m.comma | m.digit) != ~0ull) return 0;
  const auto last = static_cast<unsigned>(63 - __builtin_clzll(m.comma));
  const std::uint64_t region = last == 63 ? ~0ull : (1ull << (last + 1)) - 1;
  // An element starts at offset 0 and after each comma: commas at 2 and 4 give starts at 0, 3 and
  // 5, and region cuts off the 5 because that element may be incomplete.
  const std::uint64_t starts = ((m.comma << 1) | 1) & region;
  if ((starts & m.comma) != 0) return 0;                 // empty element
  // A lone 0 passes because the byte after it is a comma; in "07," the next byte is a digit.
  if ((starts & m.zero & (m.digit >> 1)) != 0) return 0;  // leading zero
  if (max_digits < 64) {
    // A run of more than max_digits digits ending inside the region.
    std::uint64_t run = m.digit & region;
    // Each round shortens every run of digits by one. With a limit of 3, "1234" leaves a bit set
    // (F, 7, 3, 1) and "123" leaves none (7, 3, 1, 0).
    for (unsigned k = 0; k < max_digits && run != 0; ++k) run &= run >> 1;
    if (run != 0) return 0;
  }
  return last + 1;
}

bool string(Cursor& c) {
  ++c.p;  // opening quote
  for (;;) {
    while (c.p < c.end && kStringClass[static_cast<std::uint8_t>(*c.p)] == 0) ++c.p;
    if (c.at_end()) return c.fail("EOF while parsing a string");
    switch (kStringClass[static_cast<std::uint8_t>(*c.p)]) {
      case 1: ++c.p; return true;
      case 2:
        ++c.p;
        if (!escape(c)) return false;
        break;
      case 3: return c.fail("control character (\\u0000-\\u001F) found while parsing a string");
      default: {
        const std::size_t n = support::utf8_sequence(c.p, c.end);
        if (n == 0) return c.fail("invalid unicode code point");
        c.p += n;
      }
    }
  }
}

bool value(Cursor& c, std::size_t depth) {
  if (c.at_end()) return c.fail("EOF while parsing a value");
  switch (*c.p) {
    case '{':
      // The limit is checked before recursing, which bounds the call stack for deeply nested text;
      // exactly kMaxDepth levels are still accepted.
      if (depth + 1 > kMaxDepth) return c.fail("recursion limit exceeded");
      return object(c, depth + 1);
    case '[':
      if (depth + 1 > kMaxDepth) return c.fail("recursion limit exceeded");
      return array(c, depth + 1);
    case '"': return string(c);
    case 't': return literal(c, "true");
    case 'f': return literal(c, "false");
    case 'n': return literal(c, "null");
    default:
      if (*c.p == '-' || is_digit(*c.p)) return number(c);
      return c.fail("expected value");
  }
}

Result<void> check_document(std::string_view text) {
  Cursor c{text.data(), text.data() + text.size(), {}};
  c.skip_space();
  // Nothing is open yet, so the outermost array or object becomes level 1.
  if (!value(c, 0)) return std::unexpected(c.error);
  c.skip_space();
  if (!c.at_end()) return std::unexpected(std::string("trailing characters"));
  return {};
}

}  // namespace cua::json::scan
