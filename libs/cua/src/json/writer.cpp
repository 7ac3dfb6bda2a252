#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "cua/json.h"

namespace cua::json {
namespace {

// 0: no escape; otherwise the character after the backslash ('u' for \u00xx).
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// "0," .. "255," as fixed-width entries, for the byte-array fast path.
struct ByteText {
  std::array<std::array<char, 4>, 256> text{};
  std::array<std::uint8_t, 256> len{};
};
constexpr ByteText kByteText = [] {
  ByteText t{};
  for (int v = 0; v < 256; ++v) {
    int n = 0;
    if (v >= 100) t.text[v][n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) t.text[v][n++] = static_cast<char>('0' + v / 10 % 10);
    t.text[v][n++] = static_cast<char>('0' + v % 10);
    t.text[v][n++] = ',';
    t.len[v] = static_cast<std::uint8_t>(n);
  }
  return t;
}();

}  // namespace

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t run = 0;  // start of the pending unescaped run
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char e = kEscape[c];
    if (e == 0) continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (e == 'u') {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u, 6);
    } else {
      const char b[2] = {'\\', e};
      out.append(b, 2);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void Writer::separate() {
  if (need_comma_) out_.push_back(',');
  need_comma_ = true;
}

void Writer::begin_object() {
  separate();
  out_.push_back('{');
  need_comma_ = false;
}

void Writer::end_object() {
  out_.push_back('}');
  need_comma_ = true;
}

void Writer::begin_array() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
}

void Writer::end_array() {
  out_.push_back(']');
  need_comma_ = true;
}

void Writer::key(std::string_view k) {
  separate();
  append_string(out_, k);
  out_.push_back(':');
  need_comma_ = false;
}

void Writer::string(std::string_view s) {
  separate();
  append_string(out_, s);
}

void Writer::boolean(bool b) {
  separate();
  out_.append(b ? "true" : "false");
}

void Writer::null() {
  separate();
  out_.append("null");
}

void Writer::uint(std::uint64_t v) {
  separate();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::integer(std::int64_t v) {
  separate();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::number(double v) {
  separate();
  if (!std::isfinite(v)) {
    out_.append("null");  // JSON has no NaN or infinity
    return;
  }
  out_.append(nlohmann::json(v).dump());
}

void Writer::bytes(std::span<const std::uint8_t> data) {
  separate();
  out_.push_back('[');
  if (!data.empty()) {
    // Every entry is at most four characters ("255,"); write into the reserved
    // tail directly and trim once.
    const std::size_t start = out_.size();
    out_.resize(start + data.size() * 4);
    char* p = out_.data() + start;
    for (const std::uint8_t b : data) {
      std::memcpy(p, kByteText.text[b].data(), 4);
      p += kByteText.len[b];
    }
    out_.resize(static_cast<std::size_t>(p - out_.data()) - 1);  // drop the last comma
  }
  out_.push_back(']');
}

void Writer::value(const nlohmann::json& v) {
  separate();
  out_.append(dump(v));
}

void Writer::raw(std::string_view json_text) {
  separate();
  out_.append(json_text);
}

std::string dump(const nlohmann::json& v) {
  // nlohmann's default object is an ordered std::map (ascending keys) and its
  // compact dump uses the same escapes as our records; invalid UTF-8 is
  // replaced rather than thrown on.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace cua::json
