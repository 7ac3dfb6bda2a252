// The tree read against applications that answer wrongly or not at all, on a
// private bus: a reply of the wrong type fails that read and nothing else (GLib
// aborts on a value read as a type it is not), and a registry that does not
// answer costs no more than the read's one budget.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>

#include "atspi_bus.h"
#include "scripted_peer.h"
#include "tree.h"

namespace {

using namespace std::chrono_literals;
namespace ax = cua::platform::ax;
using desktop_test::Answer;
using desktop_test::ErrorAnswer;
using desktop_test::NoAnswer;
using desktop_test::ScriptedPeer;
using linux_desktop::AccessibilityBus;

// A frame holding a button; the frame says it has two children, so the second is asked for.
constexpr const char* kCache =
    "([((':1.9', objectpath '/w'), (':1.9', objectpath '/org/a11y/atspi/accessible/root'),"
    "   (':1.9', objectpath '/org/a11y/atspi/accessible/root'), 0, 2,"
    "   ['org.a11y.atspi.Component', 'org.a11y.atspi.Action', 'org.a11y.atspi.Text'], 'Editor', uint32 23, '',"
    "   [uint32 33554432, 0]),"
    "  ((':1.9', objectpath '/b'), (':1.9', objectpath '/org/a11y/atspi/accessible/root'),"
    "   (':1.9', objectpath '/w'), 0, 0, ['org.a11y.atspi.Component', 'org.a11y.atspi.Action'], 'Save', uint32 43,"
    "   '', [uint32 33554432, 0])],)";

GVariant* parsed(const char* text) { return g_variant_new_parsed(text); }

class HostilePeer : public desktop_test::PrivateBus {
 protected:
  void SetUp() override {
    // A critical from GLib (a value read as the wrong type) ends the test.
    previous_fatal_ = g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
    PrivateBus::SetUp();
  }
  void TearDown() override {
    PrivateBus::TearDown();
    g_log_set_always_fatal(previous_fatal_);
  }

  std::expected<linux_desktop::Snapshot, cua::platform::AXError> read(const ScriptedPeer& app) {
    return linux_desktop::read_snapshot(*bus_, app.name(), 1, 1s, nullptr);
  }

  GLogLevelFlags previous_fatal_{};
};

TEST_F(HostilePeer, RepliesOfTheWrongTypeFailTheirReadsAndNothingElse) {
  struct Case {
    const char* name;
    // The body of each method's reply; null: the cache above.
    std::function<Answer(const std::string& interface, const std::string& method)> other;
    std::optional<cua::platform::AXError> fails;  // the whole read, else the elements read
  };
  const std::vector<Case> cases{
      {"every reply a string", [](auto&, auto&) -> Answer { return parsed("('wrong',)"); }, ax::kFailure},
      {"every reply empty", [](auto&, auto&) -> Answer { return parsed("()"); }, ax::kFailure},
      {"the cache right, the rest strings", [](auto&, auto&) -> Answer { return parsed("('wrong',)"); }, {}},
      {"the cache right, the rest near misses",
       [](const std::string&, const std::string& method) -> Answer {
         if (method == "Get") return parsed("(<uint32 5>,)");  // a property of another type
         if (method == "GetExtents") return parsed("((1, 2),)");
         if (method == "GetActions") return parsed("([('click', '')],)");
         if (method == "GetChildren") return parsed("(['/x'],)");
         if (method == "GetText") return parsed("(7,)");
         return parsed("([uint32 1],)");
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool cache_right = !c.fails;
    ScriptedPeer app(address_, [&](const std::string& interface, const std::string& method, const std::string&) {
      if (cache_right && method == "GetItems") return Answer(parsed(kCache));
      return c.other(interface, method);
    });
    const auto s = read(app);
    if (c.fails) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), *c.fails);
      continue;
    }
    ASSERT_TRUE(s) << s.error();
    ASSERT_EQ(s->windows, std::vector<std::string>{"/w"});
    const auto* button = s->find("/b");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->name, "Save");
    EXPECT_FALSE(button->extents);
    EXPECT_TRUE(button->actions.empty());
    EXPECT_EQ(s->nodes.at("/w").children, std::vector<std::string>{"/b"}) << "a child of a malformed list was added";
  }
}

TEST_F(HostilePeer, CacheItemsOfNeitherLayoutAreLeftOut) {
  ScriptedPeer app(address_, [](const std::string&, const std::string& method, const std::string&) -> Answer {
    if (method == "GetItems") return parsed("([('/w', 'Editor', uint32 23, 1, 0)],)");
    return ErrorAnswer{"org.freedesktop.DBus.Error.UnknownMethod"};
  });
  const auto s = read(app);
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->windows.empty());
  EXPECT_EQ(s->nodes.size(), 1u);  // the application alone
}

TEST_F(HostilePeer, ARegistryThatDoesNotAnswerCostsOneBudget) {
  // An application whose cache is not there yet has the registry told of a listener.
  ScriptedPeer app(address_, [](const std::string&, const std::string&, const std::string&) -> Answer {
    return ErrorAnswer{"org.freedesktop.DBus.Error.UnknownMethod"};
  });
  ScriptedPeer registry(
      address_, [](const std::string&, const std::string&, const std::string&) -> Answer { return NoAnswer{}; },
      "org.a11y.atspi.Registry");
  const auto started = std::chrono::steady_clock::now();
  const auto s = linux_desktop::read_snapshot(*bus_, app.name(), 1, 25s, nullptr);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), ax::kCannotComplete);
  EXPECT_LT(took, linux_desktop::kWalkBudget + 700ms) << "the budget was overrun";
}

}  // namespace
