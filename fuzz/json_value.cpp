// The strict JSON reader: generic values, records by member name and the
// typed conversions of their members. A value that parses writes back to
// text that parses to the same value.
#include <array>

#include "cua/json.h"
#include "fuzz_support.h"

namespace json = cua::json;

namespace {

constexpr std::array<std::string_view, 3> kNames = {"a", "b", "png"};

void read_every_way(json::Raw raw) {
  (void)json::read_string(raw);
  (void)json::read_bool(raw);
  (void)json::read_u64(raw);
  (void)json::read_u32(raw);
  (void)json::read_i64(raw);
  (void)json::read_i32(raw);
  (void)json::read_bytes(raw);
  (void)json::read_value(raw);
  (void)json::is_null(raw);
  if (const auto items = json::read_array(raw)) {
    for (const json::Raw item : *items) (void)json::read_value(item);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  if (const auto value = json::parse(input)) {
    const auto again = json::parse(json::dump(*value));
    fuzz::require(again.has_value() && *again == *value, "value round trip");
  }
  if (const auto members = json::read_record(input, kNames, "struct Fuzz")) {
    for (const auto& member : *members) {
      if (member) read_every_way(*member);
    }
  }
  return 0;
}
