// The GTK fixture's own events on a private desktop: a change is heard, an
// application that ends ends its watch, a flood is coalesced, and a tree read
// again only where events marked it equals one read whole, element for
// element, through a long run of random changes.
#include <gtest/gtest.h>
#include <gio/gio.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <random>
#include <thread>

#include "accessibility.h"
#include "atspi_events.h"
#include "inputs_posted.h"
#include "desktop_session.h"
#include "linux_desktop/linux_desktop.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;
namespace p = cua::platform;
using linux_desktop::Node;
using linux_desktop::Snapshot;

// The desktop's accessibility bus, once it is up.
std::shared_ptr<linux_desktop::AccessibilityBus> accessibility_bus(const testlib::DesktopSession& session) {
  std::shared_ptr<linux_desktop::AccessibilityBus> found;
  testlib::eventually(
      [&] {
        auto address = linux_desktop::accessibility_bus_address_from_session(session.session_bus(), 2000ms);
        if (!address) return false;
        auto bus = linux_desktop::AccessibilityBus::connect(*address);
        if (!bus) return false;
        found = *bus;
        return true;
      },
      60s);
  return found;
}

// The first difference between two reads of the same tree, or empty.
std::string difference(const Snapshot& incremental, const Snapshot& whole);

class EventFeed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = new testlib::DesktopSession({{{testlib::bin("brisq-cua-gtk-fixture"), "BRISQ_CHURN", "--rows", "40",
                                              "--churn"}},
                                            1024,
                                            900});
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }

  void SetUp() override {
    bus_ = accessibility_bus(*session_);
    ASSERT_TRUE(bus_);
    hub_ = std::make_shared<linux_desktop::EventHub>(bus_);
    access_ = std::make_unique<linux_desktop::AtspiAccessibility>(bus_, shown_, hub_);
    pid_ = session_->app_pid(0);
    ASSERT_TRUE(testlib::eventually(
        [&] {
          const auto snap = incremental_read();
          if (snap == nullptr || snap->windows.empty()) return false;
          bus_name_ = snap->bus_name;
          return true;
        },
        60s))
        << "the fixture never showed";
  }

  // The fixture as our reader sees it now: read again where its events marked it.
  std::shared_ptr<const Snapshot> incremental_read() {
    if (patch_always_) return patched_read();
    const auto app = access_->create_application(pid_);
    if (!app) return nullptr;
    auto snap = access_->current_snapshot(*app);
    return snap ? *snap : nullptr;
  }

  // Read again where the events marked it, whatever the reader would choose
  // for this toolkit and placement.
  std::shared_ptr<const Snapshot> patched_read() {
    if (!events_) events_ = hub_->follow(bus_name_);
    if (!events_) return nullptr;
    const linux_desktop::Marks marks = events_->take_marks();
    std::expected<Snapshot, p::AXError> read;
    if (!last_ || marks.everything) {
      read = linux_desktop::read_snapshot(*bus_, bus_name_, pid_, 1000ms, shown_);
    } else {
      const linux_desktop::Reuse reuse{*last_, marks.subtrees, marks.own};
      read = linux_desktop::read_snapshot(*bus_, bus_name_, pid_, 1000ms, shown_, &reuse);
    }
    if (!read) return nullptr;
    last_ = std::make_shared<const Snapshot>(std::move(*read));
    return last_;
  }

  // The fixture read whole, as a reader that never saw it before reads it.
  std::optional<Snapshot> fresh_read() {
    auto whole = linux_desktop::read_snapshot(*bus_, bus_name_, pid_, 1000ms, shown_);
    if (!whole) return std::nullopt;
    return std::move(*whole);
  }

  // The shown element of that role and name, in a fresh read.
  std::optional<std::string> path_of(std::uint32_t role, const std::string& name) {
    const auto s = fresh_read();
    if (!s) return std::nullopt;
    for (const auto& [path, node] : s->nodes) {
      if (node.role == role && node.name == name) return path;
    }
    return std::nullopt;
  }

  // Random changes, each read where its events marked it and read whole:
  // the two reads must agree.
  void expect_patches_equal_whole(int steps) {
    const char* given = std::getenv("FEED_SEED");
    const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE("FEED_SEED=" + std::to_string(seed));
    const auto watch = hub_->watch(pid_);
    ASSERT_NE(watch, nullptr);
    ASSERT_NE(incremental_read(), nullptr);
    const std::vector<std::string> buttons{"Add row", "Remove row", "Rename status", "Toggle note", "Add button"};
    int carried_any = 0;
    for (int step = 0; step < steps; ++step) {
      const auto choice = random() % (buttons.size() + 2);
      std::string what;
      if (choice < buttons.size()) {
        what = buttons[choice];
        press(what);
      } else {
        // A value set from outside: the spin button's number, or the list scrolled.
        const bool spin = choice == buttons.size();
        const auto s = fresh_read();
        ASSERT_TRUE(s);
        for (const auto& [path, node] : s->nodes) {
          if (node.role != (spin ? 52u : 48u) || !node.number) continue;
          const double v = spin ? static_cast<double>(random() % 10 + 1) : static_cast<double>(random() % 400);
          what = (spin ? "spin " : "scroll ") + std::to_string(v);
          (void)bus_->call({bus_name_, path, "org.freedesktop.DBus.Properties", "Set",
                            g_variant_new("(ssv)", "org.a11y.atspi.Value", "CurrentValue", g_variant_new_double(v))},
                           2000ms);
          break;
        }
      }
      wait_for_quiet(*watch);
      const auto incremental = incremental_read();
      ASSERT_NE(incremental, nullptr) << what;
      const auto whole = fresh_read();
      ASSERT_TRUE(whole) << what;
      carried_any += static_cast<int>(std::ranges::count_if(incremental->nodes, [](const auto& kv) { return kv.second.carried; }));
      const std::string d = difference(*incremental, *whole);
      if (d.empty()) continue;
      // Only a fixture that still changed between the two reads excuses a difference.
      const auto again = fresh_read();
      ASSERT_TRUE(again);
      EXPECT_NE(difference(*again, *whole), "") << "step " << step << " (" << what << "): " << d;
    }
    EXPECT_GT(carried_any, 0) << "every read was whole: nothing was ever carried over";
  }

  void press(const std::string& name) {
    const auto path = path_of(kPushButton, name);
    ASSERT_TRUE(path) << name;
    const auto r = bus_->call({bus_name_, *path, "org.a11y.atspi.Action", "DoAction", g_variant_new("(i)", 0)}, 2000ms);
    ASSERT_EQ(r.error, p::ax::kSuccess) << name;
  }

  // Until the fixture has said nothing for a while.
  static void wait_for_quiet(p::EventWatch& watch) {
    const auto end = p::EventClock::now() + 5s;
    auto tally = watch.tally();
    while (p::EventClock::now() < end) {
      const auto next = watch.wait_past(tally.count, p::EventClock::now() + 200ms);
      if (next.count == tally.count) return;
      tally = next;
    }
  }

  static constexpr std::uint32_t kPushButton = 43;
  static inline testlib::DesktopSession* session_ = nullptr;
  std::shared_ptr<linux_desktop::AccessibilityBus> bus_;
  std::shared_ptr<linux_desktop::EventHub> hub_;
  std::unique_ptr<linux_desktop::AtspiAccessibility> access_;
  linux_desktop::ShownWindows shown_;  // none: elements at the places their toolkit gives
  std::int32_t pid_ = 0;
  std::string bus_name_;
  bool patch_always_ = false;
  std::shared_ptr<linux_desktop::AppEvents> events_;
  std::shared_ptr<const Snapshot> last_;
};

// What an observation reads of an element, all but how it came to be read.
std::string difference(const Node& a, const Node& b) {
  auto rect = [](const std::optional<p::Rect>& r) {
    return r ? std::to_string(r->x) + "," + std::to_string(r->y) + "," + std::to_string(r->width) + "," +
                   std::to_string(r->height)
             : std::string("-");
  };
  const std::pair<const char*, bool> fields[] = {
      {"parent", a.parent == b.parent},
      {"role", a.role == b.role},
      {"name", a.name == b.name},
      {"description", a.description == b.description},
      {"states", a.states == b.states},
      {"interfaces", a.interfaces == b.interfaces},
      {"index", a.index_in_parent == b.index_in_parent},
      {"child count", a.child_count == b.child_count},
      {"children", a.children == b.children},
      {"window", a.window == b.window},
      {"identifier", a.identifier == b.identifier},
      {"place", a.path_identifier == b.path_identifier},
      {"detailed", a.detailed == b.detailed},
      {"extents", rect(a.extents) == rect(b.extents)},
      {"actions", a.actions == b.actions},
      {"text", a.text == b.text},
      {"number", a.number == b.number},
      {"placeholder", a.placeholder == b.placeholder},
      {"selected child", a.selected_child == b.selected_child},
      {"shown item", a.shown_item == b.shown_item},
  };
  std::string out;
  for (const auto& [field, same] : fields) {
    if (!same) out += std::string(out.empty() ? "" : ", ") + field;
  }
  return out;
}

std::string difference(const Snapshot& incremental, const Snapshot& whole) {
  std::string out;
  for (const auto& [path, node] : whole.nodes) {
    const Node* other = incremental.find(path);
    if (other == nullptr) {
      out += path + " (" + node.name + ") missing; ";
    } else if (const auto d = difference(*other, node); !d.empty()) {
      out += path + " (" + node.name + "): " + d + "; ";
    }
  }
  for (const auto& [path, node] : incremental.nodes) {
    if (whole.find(path) == nullptr) out += path + " (" + node.name + ") extra; ";
  }
  if (incremental.windows != whole.windows) out += "windows differ; ";
  return out;
}

TEST_F(EventFeed, AChangeIsHeardAsItHappens) {
  const auto watch = hub_->watch(pid_);
  ASSERT_NE(watch, nullptr);
  const auto before = watch->tally();
  const auto pressed = p::EventClock::now();
  press("Rename status");
  const auto after = watch->wait_past(before.count, p::EventClock::now() + 5s);
  ASSERT_GT(after.count, before.count);
  ASSERT_TRUE(after.last);
  EXPECT_FALSE(after.ended);
  std::printf("first event %.1f ms after the press was sent\n",
              std::chrono::duration<double, std::milli>(*after.last - pressed).count());
}

TEST_F(EventFeed, AnApplicationThatEndsEndsItsWatch) {
  const int pid = session_->start({testlib::bin("brisq-cua-gtk-fixture"), "BRISQ_SHORT_LIVED"});
  std::shared_ptr<p::EventWatch> watch;
  ASSERT_TRUE(testlib::eventually([&] { return (watch = hub_->watch(pid)) != nullptr; }, 60s));
  EXPECT_FALSE(watch->tally().ended);
  session_->stop(pid);
  EXPECT_TRUE(watch->wait_past(std::numeric_limits<std::uint64_t>::max(), p::EventClock::now() + 10s).ended);
}

TEST_F(EventFeed, AFloodIsCountedWithoutBeingKept) {
  const auto watch = hub_->watch(pid_);
  ASSERT_NE(watch, nullptr);
  auto events = hub_->follow(bus_name_);
  ASSERT_NE(events, nullptr);
  wait_for_quiet(*watch);
  (void)events->take_marks();
  const auto before = watch->tally().count;
  press("Flood");
  wait_for_quiet(*watch);
  EXPECT_GE(watch->tally().count, before + 300);
  const auto marks = events->take_marks();
  EXPECT_LE(marks.subtrees.size() + marks.own.size(), linux_desktop::kMarkLimit);
}

// More elements marked than a read could use are one mark on the whole application.
TEST(AppEvents, MarksPastTheLimitBecomeOneWholeRead) {
  linux_desktop::AppEvents events;
  (void)events.take_marks();
  for (std::size_t i = 0; i < linux_desktop::kMarkLimit; ++i) {
    events.record({":1.5", "/org/a11y/atspi/accessible/" + std::to_string(i), "org.a11y.atspi.Event.Object",
                   "PropertyChange", "accessible-name"});
  }
  auto marks = events.take_marks();
  EXPECT_FALSE(marks.everything);
  EXPECT_EQ(marks.own.size(), linux_desktop::kMarkLimit);
  for (std::size_t i = 0; i <= linux_desktop::kMarkLimit; ++i) {
    events.record({":1.5", "/org/a11y/atspi/accessible/" + std::to_string(i), "org.a11y.atspi.Event.Object",
                   "ChildrenChanged", "add"});
  }
  marks = events.take_marks();
  EXPECT_TRUE(marks.everything);
  EXPECT_TRUE(marks.own.empty() && marks.subtrees.empty());
  EXPECT_EQ(events.tally().count, 2 * linux_desktop::kMarkLimit + 1);
  // Caret moves change nothing shown; a window made asks for a whole read.
  events.record({":1.5", "/a", "org.a11y.atspi.Event.Object", "TextCaretMoved", ""});
  EXPECT_EQ(events.tally().count, 2 * linux_desktop::kMarkLimit + 1);
  events.record({":1.5", "/a", "org.a11y.atspi.Event.Window", "Create", ""});
  EXPECT_TRUE(events.take_marks().everything);
}

// A failure prints its seed; FEED_SEED runs that sequence again.
TEST_F(EventFeed, ReadingOnlyWhatChangedEqualsReadingWhole) { expect_patches_equal_whole(40); }

// Where every toolkit counts from its window (Wayland), the elements read
// again are placed as a whole read places them: here the window is said to
// lie at 100,50 and its elements to count from it.
TEST_F(EventFeed, PlacedInTheirWindowsReadingOnlyWhatChangedEqualsReadingWhole) {
  const auto s = fresh_read();
  ASSERT_TRUE(s && !s->windows.empty());
  const std::string title = s->nodes.at(s->windows.front()).name;
  shown_ = [title](std::int32_t) {
    return std::vector<linux_desktop::ShownWindow>{{title, {100, 50, 0, 0}, true, false, {100, 50, 0, 0}, true, false}};
  };
  const auto placed = fresh_read();
  ASSERT_TRUE(placed && placed->window_relative);
  // The reader reads such windows whole after events for now; their patches
  // must still be placed as whole reads place them.
  patch_always_ = true;
  expect_patches_equal_whole(20);
}

}  // namespace

// GTK 4 does not tell of every change by its events: its last read stands
// only while nothing at all happened to it (no event, no input of ours), and
// not for long.
TEST(UntoldChanges, ALastReadStandsOnlyWhileNothingHappened) {
  testlib::DesktopSession session({{{"gnome-calculator"}}, 1024, 768});
  const auto bus = accessibility_bus(session);
  ASSERT_TRUE(bus);
  const auto hub = std::make_shared<linux_desktop::EventHub>(bus);
  linux_desktop::AtspiAccessibility access(bus, linux_desktop::ShownWindows{}, hub);
  const std::int32_t pid = session.app_pid(0);
  auto read = [&]() -> std::shared_ptr<const Snapshot> {
    const auto app = access.create_application(pid);
    if (!app) return nullptr;
    auto snap = access.current_snapshot(*app);
    return snap ? *snap : nullptr;
  };
  ASSERT_TRUE(testlib::eventually([&] { const auto s = read(); return s && !s->windows.empty(); }, 60s));
  // Its start settles first: then two looks in a row are one read.
  std::shared_ptr<const Snapshot> kept;
  EXPECT_TRUE(testlib::eventually(
      [&] {
        kept = read();
        return kept && read() == kept;
      },
      10s));
  linux_desktop::note_input_posted();
  const auto after_input = read();
  EXPECT_NE(after_input, kept);
  std::this_thread::sleep_for(1100ms);
  EXPECT_NE(read(), after_input);
}
