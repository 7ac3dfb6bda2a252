// The records' JSON as the client reads it from the service: an application,
// the application list, an observation and the permissions. Whatever decodes
// must write back to text that decodes to the same record.
#include "cua/session.h"
#include "fuzz_support.h"

namespace {

template <class Record, class Decode>
void check_round_trip(std::string_view input, Decode decode, const char* what) {
  const auto record = decode(input);
  if (!record) return;
  const auto again = decode(cua::to_json(*record));
  fuzz::require(again.has_value() && *again == *record, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  check_round_trip<cua::AppInfo>(input, cua::decode_app_info, "AppInfo round trip");
  check_round_trip<std::vector<cua::AppInfo>>(input, cua::decode_app_list, "app list round trip");
  check_round_trip<cua::AppObservation>(input, cua::decode_app_observation, "AppObservation round trip");
  check_round_trip<cua::Permissions>(input, cua::decode_permissions, "Permissions round trip");
  return 0;
}
