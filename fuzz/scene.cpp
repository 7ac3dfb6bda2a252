// Scene files of the simulated desktop. A scene that reads writes back to
// JSON that reads again.
#include "fuzz_support.h"
#include "scene.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto scene = sim::parse_scene(fuzz::as_text(data, size));
  if (!scene) return 0;
  const auto again = sim::scene_from_json(sim::scene_to_json(*scene));
  if (!again) std::fprintf(stderr, "%s\n", again.error().c_str());
  fuzz::require(again.has_value(), "a written scene reads again");
  return 0;
}
