/*
 * Turns JSON text into typed C++ values, or into a message that says what was wrong. read_record
 * and read_array walk a bracketed value with each_member and hand back slices of the input, so the
 * input must outlive them; the scalar readers then decode one slice at a time. read_bytes decodes
 * compact integer arrays directly and uses read_array only to explain a failure. parse builds a
 * full nlohmann tree after the scanner has accepted the text, and turns the library's exceptions
 * into Result errors like those of the other readers.
 */
#include <algorithm>
#include <charconv>
#include <cstring>

#include "cua/json.h"
#include "json/scan.h"

namespace cua::json {
namespace {

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && scan::is_space(s.back())) s.remove_suffix(1);
  while (!s.empty() && scan::is_space(s.front())) s.remove_prefix(1);
  return s;
}

// Scans one value at the cursor and returns its text.
Result<Raw> take_value(scan::Cursor& c) {
  const char* start = c.p;
  // Depth 1 counts the object or array that encloses this value, so members read singly meet the
  // same nesting limit as a document scanned from depth 0.
  if (!scan::value(c, 1)) return fail(c.error);
  return Raw(start, static_cast<std::size_t>(c.p - start));
}

Result<std::string> take_key(scan::Cursor& c) {
  if (c.peek() != '"') return fail(c.at_end() ? "EOF while parsing an object" : "key must be a string");
  const char* start = c.p;
  if (!scan::string(c)) return fail(c.error);
  const Raw raw(start, static_cast<std::size_t>(c.p - start));
  // Without a backslash the key is its own text, so the quotes are cut off and the second scan in
  // read_string is skipped.
  if (raw.find('\\') == Raw::npos) return std::string(raw.substr(1, raw.size() - 2));
  return read_string(raw);
}

// Walks the members of an object or the elements of an array at the cursor
// (which stands on the opening bracket); `visit(key, raw)` gets each one
// (key empty for array elements) and may fail.
template <class Visit>
Result<void> each_member(scan::Cursor& c, Visit&& visit) {
  const bool is_object = *c.p == '{';
  const char close = is_object ? '}' : ']';
  ++c.p;
  c.skip_space();
  if (c.peek() == close) {
    ++c.p;
    return {};
  }
  // Another round starts only after a comma, so a trailing comma fails: "[1,]" reaches take_value
  // with the bracket, and an object's trailing comma reaches take_key with the brace.
  for (;;) {
    std::string key;
    if (is_object) {
      auto k = take_key(c);
      if (!k) return fail(k.error());
      key = std::move(*k);
      c.skip_space();
      if (c.peek() != ':') return fail(c.at_end() ? "EOF while parsing an object" : "expected `:`");
      ++c.p;
      c.skip_space();
    }
    auto raw = take_value(c);
    if (!raw) return fail(raw.error());
    if (auto ok = visit(key, *raw); !ok) return ok;
    c.skip_space();
    if (c.at_end()) return fail(is_object ? "EOF while parsing an object" : "EOF while parsing a list");
    if (*c.p == close) {
      ++c.p;
      return {};
    }
    if (*c.p != ',') return fail(is_object ? "expected `,` or `}`" : "expected `,` or `]`");
    ++c.p;
    c.skip_space();
  }
}

Result<void> expect_end(scan::Cursor& c) {
  c.skip_space();
  if (!c.at_end()) return fail("trailing characters");
  return {};
}

std::string describe(Raw raw);

std::string type_error(Raw raw, std::string_view expected) {
  return "invalid type: " + describe(raw) + ", expected " + std::string(expected);
}

std::string value_error(Raw raw, std::string_view expected) {
  return "invalid value: integer `" + std::string(raw) + "`, expected " + std::string(expected);
}

// Accepts an optional minus and digits without a leading zero: "-0" and "10" pass, while "-", "01"
// and "1e3" do not.
bool is_integer_text(Raw raw) {
  std::size_t i = raw.starts_with('-') ? 1 : 0;
  if (i >= raw.size()) return false;
  if (raw[i] == '0' && i + 1 != raw.size()) return false;
  for (; i < raw.size(); ++i) {
    if (raw[i] < '0' || raw[i] > '9') return false;
  }
  return true;
}

std::string describe(Raw raw) {
  if (raw.empty()) return "nothing";
  switch (raw.front()) {
    case '"': {
      // read_string is called only for text that opens with a quote and calls back here only for
      // text that does not, so the two cannot recurse forever. A malformed string is described
      // without its contents.
      auto s = read_string(raw);
      return s ? "string " + dump(nlohmann::json(*s)) : "string";
    }
    case '{': return "map";
    case '[': return "sequence";
    case 't':
    case 'f': return "boolean `" + std::string(raw) + "`";
    case 'n': return "null";
    default:
      if (is_integer_text(raw)) return "integer `" + std::string(raw) + "`";
      return "floating point `" + std::string(raw) + "`";
  }
}

// A JSON integer within [lo, hi], or the decoder's message.
template <class T>
Result<T> read_integer(Raw raw, std::string_view type_name) {
  if (raw.empty() || (raw.front() != '-' && (raw.front() < '0' || raw.front() > '9'))) {
    return fail(type_error(raw, type_name));
  }
  if (!is_integer_text(raw)) {
    // A number with a fraction or exponent, or malformed text.
    if (auto v = parse(raw); !v) return fail(v.error());
    // Parsing succeeded, so this is a valid number of the wrong kind: 1.5 read as u64 gives
    // "invalid type: floating point `1.5`, expected u64".
    return fail(type_error(raw, type_name));
  }
  T value{};
  const auto [ptr, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  // from_chars reports a value too big for T and takes no minus sign for unsigned types, so both
  // 4294967296 and -1 are value errors for u32.
  if (ec != std::errc() || ptr != raw.data() + raw.size()) return fail(value_error(raw, type_name));
  return value;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool read_hex4(std::string_view s, std::size_t at, std::uint32_t& out) {
  if (at + 4 > s.size()) return false;
  out = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int d = hex_digit(s[at + k]);
    if (d < 0) return false;
    out = out << 4 | static_cast<std::uint32_t>(d);
  }
  return true;
}

// Chooses one to four bytes by the size of cp and puts six bits in each continuation byte: 0xE9
// becomes C3 A9. Surrogates are not detected here, so the caller must combine or reject them
// first.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes the escape at body[i] (just after the backslash); returns the index after it.
Result<std::size_t> unescape_one(std::string_view body, std::size_t i, std::string& out) {
  if (i >= body.size()) return fail("EOF while parsing a string");
  const char e = body[i];
  static constexpr std::string_view kFrom = "\"\\/bfnrt";
  static constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
  if (const auto k = kFrom.find(e); k != std::string_view::npos) {
    out.push_back(kTo[k]);
    return i + 1;
  }
  if (e != 'u') return fail("invalid escape");
  std::uint32_t cp = 0;
  if (!read_hex4(body, i + 1, cp)) return fail("invalid escape");
  // Steps over the u and its four digits, to where the second half of a surrogate pair would
  // begin.
  i += 5;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    std::uint32_t low = 0;
    if (i + 1 >= body.size() || body[i] != '\\' || body[i + 1] != 'u' || !read_hex4(body, i + 2, low) ||
        low < 0xDC00 || low > 0xDFFF) {
      return fail("unexpected end of hex escape");
    }
    // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    i += 6;
  }
  append_utf8(out, cp);
  return i;
}

}  // namespace

// Returns one slot per name, in the order of names. An empty slot means the object had no such
// key, which is not an error here.
Result<std::vector<std::optional<Raw>>> read_record(std::string_view text,
                                                    std::span<const std::string_view> names,
                                                    std::string_view type_name) {
  scan::Cursor c{text.data(), text.data() + text.size(), {}};
  c.skip_space();
  if (c.at_end()) return fail("EOF while parsing a value");
  if (c.peek() != '{' && c.peek() != '[') {
    // A scalar is scanned first so that malformed text yields the scanner's message, and only a
    // well-formed one is reported as the wrong type.
    auto raw = take_value(c);
    if (!raw) return fail(raw.error());
    return fail(type_error(*raw, type_name));
  }
  std::vector<std::optional<Raw>> members(names.size());
  std::size_t count = 0;
  const bool is_object = c.peek() == '{';
  auto ok = each_member(c, [&](const std::string& key, Raw raw) -> Result<void> {
    if (!is_object) {
      // Extra elements are counted but not stored, so the length message can give the true count:
      // three elements for two names yield "invalid length 3".
      if (count < members.size()) members[count] = raw;
      ++count;
      return {};
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] != key) continue;
      // Only listed names are checked for repeats; an unknown key is passed over once its value
      // has been scanned.
      if (members[i]) return fail("duplicate field `" + key + "`");
      members[i] = raw;
      break;
    }
    return {};
  });
  if (!ok) return fail(ok.error());
  // An array holds every member, in declaration order.
  if (!is_object && count != names.size()) {
    return fail("invalid length " + std::to_string(count) + ", expected " + std::string(type_name) +
                " with " + std::to_string(names.size()) + " elements");
  }
  if (auto end = expect_end(c); !end) return fail(end.error());
  return members;
}

Result<std::vector<std::optional<Raw>>> read_record(std::string_view text,
                                                    std::span<const std::string_view> names) {
  return read_record(text, names, "a record");
}

bool is_null(Raw raw) { return raw == "null"; }

Result<std::string> read_string(Raw raw) {
  if (raw.empty() || raw.front() != '"') return fail(type_error(raw, "a string"));
  // One scan checks the literal (escapes, control characters, UTF-8); the
  // copy below only has to decode escapes.
  scan::Cursor c{raw.data(), raw.data() + raw.size(), {}};
  if (!scan::string(c)) return fail(c.error);
  if (!c.at_end()) return fail("trailing characters");
  // The scan proved that both quotes are present, so cutting one character from each end cannot
  // underflow.
  const std::string_view body = raw.substr(1, raw.size() - 2);
  std::string out;
  // Decoded text is never longer than its escapes (six characters give at most three bytes), so
  // one reservation is enough.
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size();) {
    const std::size_t next = std::min(body.find('\\', i), body.size());
    out.append(body.substr(i, next - i));
    if (next == body.size()) break;
    // The scan checks only that a u escape has four hex digits, so a bad surrogate pair can still
    // fail here.
    auto after = unescape_one(body, next + 1, out);
    if (!after) return fail(after.error());
    i = *after;
  }
  return out;
}

Result<bool> read_bool(Raw raw) {
  if (raw == "true") return true;
  if (raw == "false") return false;
  return fail(type_error(raw, "a boolean"));
}

Result<std::uint64_t> read_u64(Raw raw) { return read_integer<std::uint64_t>(raw, "u64"); }
Result<std::uint32_t> read_u32(Raw raw) { return read_integer<std::uint32_t>(raw, "u32"); }
Result<std::int64_t> read_i64(Raw raw) { return read_integer<std::int64_t>(raw, "i64"); }
Result<std::int32_t> read_i32(Raw raw) { return read_integer<std::int32_t>(raw, "i32"); }

namespace {

// Values of the elements of a checked block (one to three digits each) that
// end at the given comma bits. False, with nothing written, when one of them is
// above 255. Reads up to three bytes before p, which the caller guarantees.
bool bytes_of_block(const char* p, std::uint64_t commas, std::uint8_t*& dst) {
  // Works on a copy, so dst moves only when the whole block is accepted.
  std::uint8_t* out = dst;
  unsigned start = 0;
  for (; commas != 0; commas &= commas - 1) {
    const auto comma = static_cast<unsigned>(__builtin_ctzll(commas));
    const unsigned digits = comma - start;
    std::uint32_t word;
    std::memcpy(&word, p + comma - 3, 4);
    // Bytes 0..2 hold the three characters before the comma; keep the digits.
    const std::uint32_t x = (word ^ 0x30303030u) & (0xFFFFFFu << (8 * (3 - digits))) & 0xFFFFFFu;
    // For "7,42," the second element loads ",42,": the mask drops both commas, leaving 0, 4 and 2,
    // so 0 * 100 + 4 * 10 + 2 = 42. This needs the first character in the low byte, as on a
    // little-endian machine.
    const std::uint32_t value = (x & 0xFF) * 100 + ((x >> 8) & 0xFF) * 10 + ((x >> 16) & 0xFF);
    if (value > 255) return false;
    *out++ = static_cast<std::uint8_t>(value);
    start = comma + 1;
  }
  dst = out;
  return true;
}

}  // namespace

Result<std::vector<std::uint8_t>> read_bytes(Raw raw) {
  if (raw.empty() || raw.front() != '[') return fail(type_error(raw, "a sequence"));
  // Every element needs a digit and then a comma or bracket, so half the text length is enough
  // room and the writes through dst need no bounds check.
  std::vector<std::uint8_t> out(raw.size() / 2 + 1);
  std::uint8_t* dst = out.data();
  const char* p = raw.data() + 1;
  const char* const end = raw.data() + raw.size();
  const auto skip_ws = [&] {
    while (p < end && scan::is_space(*p)) ++p;
  };
  skip_ws();
  if (p < end && *p == ']' && p + 1 == end) return std::vector<std::uint8_t>{};
  // Fast path: compact decimal integers 0..255 separated by commas, a whole
  // 64-byte block at a time where possible. Each round starts with one element
  // read on its own, so that a block can look three bytes back from a comma.
  while (end - p >= 4) {
    const scan::SmallInt n = scan::small_int_then_comma(p);
    if (!n.ok || n.value > 255) break;
    *dst++ = static_cast<std::uint8_t>(n.value);
    p += n.length + 1;
    // The opening bracket, a digit and a comma always precede p here, which gives bytes_of_block
    // its three readable bytes.
    while (end - p > 64) {
      const scan::BlockMasks m = scan::block_masks(p);
      const std::size_t taken = scan::integer_block(m, 3);
      // Shifting by 64 is undefined, so a fully taken block gets its own case.
      const std::uint64_t commas = taken == 64 ? m.comma : m.comma & ((1ull << taken) - 1);
      // On refusal the outer loop reads one element by itself and then tries a block again from
      // the new position.
      if (taken == 0 || !bytes_of_block(p, commas, dst)) break;
      p += taken;
    }
  }
  // The last element, and any spacing the fast path does not take.
  skip_ws();
  while (p < end) {
    unsigned v = static_cast<unsigned>(*p - '0');
    if (v > 9) break;
    const char* start = p++;
    if (p < end && static_cast<unsigned>(*p - '0') <= 9) {
      if (v == 0) break;  // leading zero
      v = v * 10 + static_cast<unsigned>(*p++ - '0');
      if (p < end && static_cast<unsigned>(*p - '0') <= 9) {
        v = v * 10 + static_cast<unsigned>(*p++ - '0');
        if (v > 255 || (p < end && static_cast<unsigned>(*p - '0') <= 9)) {
          p = start;
          break;
        }
      }
    }
    *dst++ = static_cast<std::uint8_t>(v);
    skip_ws();
    if (p < end && *p == ',') {
      ++p;
      skip_ws();
      continue;
    }
    if (p < end && *p == ']' && p + 1 == end) {
      out.resize(static_cast<std::size_t>(dst - out.data()));
      return out;
    }
    break;
  }
  // Anything else: read element by element for the precise message.
  auto elements = read_array(raw);
  if (!elements) return fail(elements.error());
  for (const Raw element : *elements) {
    // Every way out from here is an error. The wide type lets 300 or -1 parse, so the range check
    // can report "invalid value: integer `300`, expected u8".
    auto v = read_integer<std::int64_t>(element, "u8");
    if (!v) return fail(v.error());
    if (*v < 0 || *v > 255) return fail(value_error(element, "u8"));
  }
  return fail("invalid JSON array");
}

Result<std::vector<Raw>> read_array(Raw raw) {
  scan::Cursor c{raw.data(), raw.data() + raw.size(), {}};
  c.skip_space();
  // describe goes by the first character, so surrounding space is removed before it picks a name.
  if (c.peek() != '[') return fail(type_error(trim_ws(raw), "a sequence"));
  std::vector<Raw> out;
  auto ok = each_member(c, [&](const std::string&, Raw element) -> Result<void> {
    out.push_back(element);
    return {};
  });
  if (!ok) return fail(ok.error());
  if (auto end = expect_end(c); !end) return fail(end.error());
  return out;
}

Result<nlohmann::json> read_value(Raw raw) { return parse(raw); }

Result<nlohmann::json> parse(std::string_view text) {
  // The scanner checks grammar and nesting first, so the tree we build is bounded.
  if (auto ok = scan::check_document(text); !ok) return fail(ok.error());
  // out_of_range derives from exception, so its handler must come first to be reached.
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::out_of_range&) {  // a number beyond double, such as 1e999
    return fail("number out of range");
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    if (const auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    return fail(std::string(what));
  }
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

}  // namespace cua::json
