// The synthetic "application deactivated" sequence posted to one process.
#include <array>

#include "cua/native/capture.h"
#include "cua/platform/backend.h"

namespace p = cua::platform;
namespace ev = cua::platform::appkit_event;

namespace {

struct FocusEvent {
  std::int64_t type;
  std::int16_t subtype;
  bool in_window;  // carries the given window number, else window 0
};

// Two system-defined notices, then AppKit's "application deactivated".
constexpr std::array<FocusEvent, 3> kDeactivationSequence{{
    {ev::kType21, static_cast<std::int16_t>(0xF105), false},
    {ev::kType21, 0x4000, false},
    {ev::kTypeAppKitDefined, ev::kSubtypeApplicationDeactivated, true},
}};

}  // namespace

extern "C" void bqx_synthetic_focus_deactivate(int32_t pid, uint32_t window_number) {
  if (pid <= 0) return;
  const auto backend = p::backend();
  p::EventPoster& input = backend->input();
  for (const FocusEvent& e : kDeactivationSequence) {
    // An event the poster cannot make is simply not posted.
    input.post_appkit_event(pid, {e.type, e.subtype, e.in_window ? std::int64_t{window_number} : 0, 0, 0});
  }
}
