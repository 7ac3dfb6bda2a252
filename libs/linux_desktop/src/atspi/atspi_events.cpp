#include "atspi_events.h"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "accessibility.h"
#include "replies.h"

namespace linux_desktop {
namespace {

namespace p = cua::platform;

constexpr std::string_view kObjectEvents = "org.a11y.atspi.Event.Object";
constexpr std::string_view kWindowEvents = "org.a11y.atspi.Event.Window";
// The toolkit's cache of its elements: GTK 3 tells of an element added to a
// box only here (the box sends no children-changed when the element's
// accessible did not exist yet).
constexpr std::string_view kCacheSignals = "org.a11y.atspi.Cache";

// The events toolkits are asked to send: what changes an element's place,
// words, value, states or children. Caret moves change nothing shown.
constexpr auto kRegistered = std::to_array<const char*>({
    "object:children-changed", "object:property-change", "object:state-changed", "object:text-changed",
    "object:bounds-changed", "object:visible-data-changed", "object:selection-changed",
    "object:active-descendant-changed", "window:create", "window:destroy",
});

// Of the object events, those that count as a change (another listener's
// registrations bring others, as caret moves, to the bus too).
constexpr auto kCounted = std::to_array<std::string_view>({
    "ChildrenChanged", "PropertyChange", "StateChanged", "TextChanged", "BoundsChanged", "VisibleDataChanged",
    "SelectionChanged", "ActiveDescendantChanged",
});

// A window made or gone changes which windows there are: the next read is whole.
constexpr auto kWindowChanges = std::to_array<std::string_view>({"Create", "Destroy"});

// What changes below the element, not only in it: its children, what it shows
// of them (a list scrolled), whether it shows at all, what it is (its
// children's places are named after it). A toolkit tells of a
// moved element's children on their own (GTK reallocates each one).
bool marks_subtree(const Signal& s) {
  return s.member == "ChildrenChanged" || s.member == "VisibleDataChanged" ||
         (s.member == "StateChanged" && (s.detail == "showing" || s.detail == "visible")) ||
         (s.member == "PropertyChange" && (s.detail == "accessible-role" || s.detail == "accessible-parent"));
}

bool among(std::span<const std::string_view> names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// A bus that went away ends every watch on it.
class Watch : public p::EventWatch {
 public:
  Watch(std::shared_ptr<AppEvents> events, std::shared_ptr<AccessibilityBus> bus)
      : events_(std::move(events)), bus_(std::move(bus)) {}
  p::EventTally tally() override {
    if (bus_->closed()) events_->end();
    return events_->tally();
  }
  p::EventTally wait_past(std::uint64_t seen, p::EventClock::time_point until) override {
    // In short turns, so a closed bus is noticed.
    for (;;) {
      if (bus_->closed()) events_->end();
      const auto turn = std::min(until, p::EventClock::now() + kClosedLook);
      auto tally = events_->wait_past(seen, turn);
      if (tally.count > seen || tally.ended || turn >= until) return tally;
    }
  }

 private:
  static constexpr std::chrono::milliseconds kClosedLook{100};
  std::shared_ptr<AppEvents> events_;
  std::shared_ptr<AccessibilityBus> bus_;
};

std::string quoted(std::string_view key, std::string_view value) {
  return std::string(key) + "='" + std::string(value) + "'";
}

}  // namespace

p::EventTally AppEvents::tally() {
  std::lock_guard lock(mutex_);
  return tally_;
}

p::EventTally AppEvents::wait_past(std::uint64_t seen, p::EventClock::time_point until) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, until, [&] { return tally_.count > seen || tally_.ended; });
  return tally_;
}

Marks AppEvents::take_marks() {
  std::lock_guard lock(mutex_);
  return std::exchange(marks_, Marks{});
}

void AppEvents::record(const Signal& signal) {
  const bool window = signal.interface == kWindowEvents;
  const bool cache = signal.interface == kCacheSignals;
  if (!window && !cache && !among(kCounted, signal.member)) return;
  {
    std::lock_guard lock(mutex_);
    if (tally_.ended) return;
    ++tally_.count;
    tally_.last = p::EventClock::now();
    if ((window && among(kWindowChanges, signal.member)) || cache) {
      marks_.everything = true;
    } else if (!marks_.everything) {
      (marks_subtree(signal) ? marks_.subtrees : marks_.own).insert(signal.path);
      if (marks_.subtrees.size() + marks_.own.size() > kMarkLimit) marks_ = Marks{{}, {}, true};
    }
  }
  changed_.notify_all();
}

void AppEvents::end() {
  {
    std::lock_guard lock(mutex_);
    tally_.ended = true;
    marks_.everything = true;
  }
  changed_.notify_all();
}

EventHub::EventHub(std::shared_ptr<AccessibilityBus> bus) : bus_(std::move(bus)) {
  bus_->on_signals([this](const Signal& s) { dispatch(s); });
}

EventHub::~EventHub() {
  bus_->on_signals(nullptr);
  for (auto& [name, followed] : followed_) {
    if (auto events = followed.events.lock()) events->end();
  }
}

bool EventHub::listen_once() {
  if (listening_) return true;  // under follow_mutex_
  std::vector<Call> calls;
  for (const char* event : kRegistered) {
    calls.emplace_back("org.a11y.atspi.Registry", "/org/a11y/atspi/registry", "org.a11y.atspi.Registry",
                       "RegisterEvent", g_variant_new("(sass)", event, nullptr, ""));
  }
  const auto replies = bus_->call_all(std::move(calls), kDefaultMessagingTimeout);
  listening_ = std::ranges::all_of(replies, [](const Reply& r) { return r.error == p::ax::kSuccess; });
  return listening_;
}

// The routes are held only for a moment: the bus's reading thread takes them
// for every signal, and the calls made here wait on that thread's replies.
std::shared_ptr<AppEvents> EventHub::follow(const std::string& bus_name) {
  std::lock_guard calls(follow_mutex_);
  std::vector<std::string> unused;
  {
    std::lock_guard lock(mutex_);
    for (auto it = followed_.begin(); it != followed_.end();) {
      if (auto live = it->second.events.lock()) {
        if (it->first == bus_name) return live;
        ++it;
        continue;
      }
      unused.insert(unused.end(), it->second.rules.begin(), it->second.rules.end());
      it = followed_.erase(it);
    }
  }
  // Applications no longer followed stop sending here.
  for (const auto& rule : unused) bus_->remove_match(rule, kDefaultMessagingTimeout);
  if (bus_->closed() || !listen_once()) return nullptr;
  Followed followed;
  for (const auto interface : {kObjectEvents, kWindowEvents, kCacheSignals}) {
    followed.rules.push_back("type='signal'," + quoted("sender", bus_name) + "," + quoted("interface", interface));
  }
  followed.rules.push_back("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                           "member='NameOwnerChanged'," + quoted("arg0", bus_name));
  auto events = std::make_shared<AppEvents>();
  followed.events = events;
  // Routed before the rules are in place, so nothing between them and the first read is lost.
  {
    std::lock_guard lock(mutex_);
    followed_.insert_or_assign(bus_name, followed);
  }
  for (const auto& rule : followed.rules) {
    if (bus_->add_match(rule, kDefaultMessagingTimeout) == p::ax::kSuccess) continue;
    for (const auto& added : followed.rules) bus_->remove_match(added, kDefaultMessagingTimeout);
    std::lock_guard lock(mutex_);
    followed_.erase(bus_name);
    return nullptr;
  }
  return events;
}

std::shared_ptr<p::EventWatch> EventHub::watch(std::int32_t pid) {
  if (pid <= 0) return nullptr;
  Reply registry = bus_->call({"org.a11y.atspi.Registry", kRootPath, "org.a11y.atspi.Accessible", "GetChildren"},
                              kDefaultMessagingTimeout);
  if (registry.error != p::ax::kSuccess) return nullptr;
  for (const auto& name : child_names(registry.body.get())) {
    const auto owner = bus_->pid_of(name, kDefaultMessagingTimeout);
    if (!owner || *owner != pid) continue;
    auto events = follow(name);
    return events ? std::make_shared<Watch>(std::move(events), bus_) : nullptr;
  }
  return nullptr;
}

void EventHub::dispatch(const Signal& signal) {
  std::lock_guard lock(mutex_);
  if (signal.member == "NameOwnerChanged") {
    // Its name given up: the application has gone.
    const auto followed = followed_.find(signal.detail);
    if (followed == followed_.end()) return;
    if (auto events = followed->second.events.lock()) events->end();
    return;
  }
  const auto followed = followed_.find(signal.sender);
  if (followed == followed_.end()) return;
  if (auto events = followed->second.events.lock()) events->record(signal);
}

}  // namespace linux_desktop
