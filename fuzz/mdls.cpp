// The `mdls -plist -` output the application listing reads its usage data from.
#include "cua/apps.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once for all inputs. The keys go through path_components_key(), the same form the check
  // below expects of the result's keys.
  static const std::map<std::string, std::string> path_map = {
      {cua::apps::path_components_key("/System/Applications/TextEdit.app"), "/Applications/TextEdit.app"},
      {cua::apps::path_components_key("/Applications/Calculator.app"), "/Applications/Calculator.app"},
  };
  const auto usage = cua::apps::parse_mdls_usage(fuzz::as_text(data, size), path_map);
  for (const auto& [key, record] : usage) {
    // Holds only if making a key from a key changes nothing.
    fuzz::require(key == cua::apps::path_components_key(key), "keys are component keys");
  }
  return 0;
}
