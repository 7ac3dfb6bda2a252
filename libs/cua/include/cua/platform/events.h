// The accessibility event feed (AXObserverCreate, and AXObserverAddNotification
// on the application element for value, title, created, destroyed, focus,
// selection and layout changes): an application's changes as it makes them,
// so a caller waits for its reaction rather than reading its tree again and
// again to find out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace cua::platform {

using EventClock = std::chrono::steady_clock;

// What a watch has seen since it began.
struct EventTally {
  std::uint64_t count = 0;                     // notifications, a flood's coalesced ones each counted once
  std::optional<EventClock::time_point> last;  // when the latest arrived
  bool ended = false;                          // the application or the feed went away: no more will come
};

// One application's notifications, counted and timestamped, never queued.
class EventWatch {
 public:
  virtual ~EventWatch() = default;
  [[nodiscard]] virtual EventTally tally() = 0;
  // Returns once the count passes `seen`, the watch ends or `until` comes
  // (the observer's run loop source, run in its mode with a time-out).
  virtual EventTally wait_past(std::uint64_t seen, EventClock::time_point until) = 0;
};

class AccessibilityEvents {
 public:
  virtual ~AccessibilityEvents() = default;
  // A watch of the process's application; null where the desktop has no feed
  // for it (then callers read the tree until it stands still).
  virtual std::shared_ptr<EventWatch> watch(std::int32_t /*pid*/) { return nullptr; }
};

}  // namespace cua::platform
