// JSON for the records of the system.
//
// Writing: a streaming writer that follows the record rules exactly (compact,
// fields in the order they are written, short escapes for \b \t \n \f \r,
// \u00xx with lowercase hex for other control characters, everything else raw
// UTF-8) with a fast path for byte arrays. Generic values (nlohmann::json) are
// written with keys in ascending byte order.
//
// Reading: the project's strict scanner checks the whole text once (grammar,
// escapes, UTF-8, nesting); a record is read as an object (members matched by
// name, unknown ones ignored, a repeated member is an error) or as an array
// holding every member in declaration order.
// Members come back as raw JSON slices which the typed readers below convert.
// Messages follow the usual wording of JSON decoders ("missing field `png`",
// "invalid type: string \"x\", expected u32", ...).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace cua::json {

// Nesting limit for everything we read.
inline constexpr std::size_t kMaxDepth = 128;

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);

  void string(std::string_view s);
  void boolean(bool b);
  void null();
  void uint(std::uint64_t v);
  void integer(std::int64_t v);
  void number(double v);
  void bytes(std::span<const std::uint8_t> data);  // array of integers 0..255
  void value(const nlohmann::json& v);              // keys ascending
  void raw(std::string_view json_text);             // an already encoded value

  template <class T, class F>
  void optional(const std::optional<T>& v, F&& write) {
    if (v) {
      write(*v);
    } else {
      null();
    }
  }

 private:
  void separate();
  std::string& out_;
  bool need_comma_ = false;
};

// Appends s as a JSON string literal (with quotes).
void append_string(std::string& out, std::string_view s);
// Compact text of a generic value, keys ascending.
std::string dump(const nlohmann::json& v);

template <class T>
using Result = std::expected<T, std::string>;

// Raw JSON text of one value (a slice of the parsed input).
using Raw = std::string_view;

// Reads `text` as one record with the given member names (declaration order):
// an object (members by name, unknown ones ignored, a repeated one an error) or
// an array of exactly that many elements. Surrounding whitespace (space, tab,
// CR, LF) is allowed; anything else after the value is an error. Members absent
// from an object are nullopt.
// `type_name` names the record in messages ("struct AppInfo").
Result<std::vector<std::optional<Raw>>> read_record(std::string_view text,
                                                    std::span<const std::string_view> names);
Result<std::vector<std::optional<Raw>>> read_record(std::string_view text,
                                                    std::span<const std::string_view> names,
                                                    std::string_view type_name);

// Typed conversions of one raw value. `expected` names the type in messages.
Result<std::string> read_string(Raw raw);
Result<bool> read_bool(Raw raw);
Result<std::uint64_t> read_u64(Raw raw);
Result<std::uint32_t> read_u32(Raw raw);
Result<std::int64_t> read_i64(Raw raw);
Result<std::int32_t> read_i32(Raw raw);
Result<std::vector<std::uint8_t>> read_bytes(Raw raw);  // array of integers 0..255
Result<std::vector<Raw>> read_array(Raw raw);           // elements as raw slices
Result<nlohmann::json> read_value(Raw raw);             // generic value
bool is_null(Raw raw);

// Parses any JSON text as a generic value (depth limit, no trailing data).
Result<nlohmann::json> parse(std::string_view text);

std::string missing_field(std::string_view name);

}  // namespace cua::json
