// Applications' AT-SPI events: the registry told which events we listen for
// (toolkits send only those someone listens for), match rules that route one
// watched application's events here, and for each application a tally (for
// waiting on its reaction) and the elements its events named (for reading
// again only what changed).
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "atspi_bus.h"
#include "cua/platform/events.h"

namespace linux_desktop {

// More marked elements than this in one application between two reads is a
// flood: it is coalesced into "anything in the application may have changed".
inline constexpr std::size_t kMarkLimit = 256;

// What one application's events said since the tree was last read.
struct Marks {
  std::set<std::string> subtrees;  // elements whose children, or what they show of them, changed
  std::set<std::string> own;       // elements whose own place, words, value or states changed
  bool everything = false;         // a flood, a window made or gone, or the watch not whole
};

// One application's events, as they come (on the bus's reading thread).
class AppEvents {
 public:
  [[nodiscard]] cua::platform::EventTally tally();
  cua::platform::EventTally wait_past(std::uint64_t seen, cua::platform::EventClock::time_point until);
  // The marks since the last call, and a clean slate.
  Marks take_marks();

  void record(const Signal& signal);
  void end();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  cua::platform::EventTally tally_;
  Marks marks_{{}, {}, true};  // nothing read yet
};

class EventHub : public cua::platform::AccessibilityEvents {
 public:
  explicit EventHub(std::shared_ptr<AccessibilityBus> bus);
  ~EventHub() override;
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // The events of the application at this bus name, followed from now on;
  // null when the bus does not take the rules.
  std::shared_ptr<AppEvents> follow(const std::string& bus_name);
  // The session's watch: the events of the application the process owns on the bus.
  std::shared_ptr<cua::platform::EventWatch> watch(std::int32_t pid) override;

 private:
  void dispatch(const Signal& signal);
  bool listen_once();

  std::shared_ptr<AccessibilityBus> bus_;
  std::mutex follow_mutex_;  // one follow at a time: its bus calls
  std::mutex mutex_;         // the routes, for a moment at a time
  bool listening_ = false;
  struct Followed {
    std::weak_ptr<AppEvents> events;
    std::vector<std::string> rules;
  };
  std::map<std::string, Followed> followed_;  // by bus name
};

}  // namespace linux_desktop
