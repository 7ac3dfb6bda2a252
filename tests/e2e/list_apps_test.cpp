// list-apps and resolution through the real client and helper service on the
// default simulated desktop, as a person would run them.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <nlohmann/json.hpp>

#include "process.h"

namespace {

using namespace std::chrono_literals;

// Runs the built client against a simulated desktop under a fresh temporary home folder, so tests
// share no state. client() starts the real program and returns its output and exit code, which the
// tests compare with the expected JSON or error text. The simulator is separate from the client
// process, so TearDown shuts it down through its folder under that home, before home_ itself is
// destroyed.
class DefaultDesktop : public ::testing::Test {
 protected:
  testlib::RunResult client(const std::vector<std::string>& args) {
    testlib::RunOptions options;
    options.extra_env["HOME"] = home_.path();
    // Values inherited from the developer's shell would point the client at another simulator or
    // service.
    options.unset_env = {"BRISQ_CUA_SIM_DIR", "BRISQ_CUA_SERVICE_BIN"};
    options.timeout = 90s;
    auto r = testlib::run(testlib::bin("brisq-cua-client"), args, options);
    EXPECT_FALSE(r.timed_out);
    return r;
  }
  void TearDown() override {
    testlib::RunOptions options;
    options.extra_env["BRISQ_CUA_SIM_DIR"] = home_.path() + "/.brisq-cua-sim";
    testlib::run(testlib::bin("brisq-cua-sim"), {"shutdown"}, options);
  }

  testlib::TempDir home_;
};

TEST_F(DefaultDesktop, ListAppsShowsFrontmostThenRunningThenRecentlyUsed) {
  const auto r = client({"list-apps"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto apps = nlohmann::json::parse(r.out);
  ASSERT_TRUE(apps.is_array());
  ASSERT_GE(apps.size(), 3u);

  EXPECT_EQ(apps[0]["id"], "com.apple.TextEdit");  // the frontmost application
  EXPECT_TRUE(apps[0]["is_running"].get<bool>());
  bool seen_stopped = false;
  // Empty means there is nothing to compare with yet, as at the start of a group. The minimum
  // value means an undated application was seen, so a dated one after it fails: with 50, none, 30
  // the check 30 <= minimum is false.
  std::optional<std::int64_t> previous_date;
  // The frontmost application is left out because it comes first whatever its date.
  for (std::size_t i = 1; i < apps.size(); ++i) {
    const auto& a = apps[i];
    const bool running = a["is_running"].get<bool>();
    EXPECT_TRUE(!running || !seen_stopped) << a.dump() << ": a running app after a stopped one";
    // A pid is present exactly when the application is running.
    EXPECT_EQ(running, !a["pid"].is_null()) << a.dump();
    if (!running && !seen_stopped) previous_date.reset();  // a new group starts
    seen_stopped = seen_stopped || !running;
    if (a["last_used_date"].is_null()) {
      previous_date = std::numeric_limits<std::int64_t>::min();
      continue;
    }
    const auto date = a["last_used_date"].get<std::int64_t>();
    if (previous_date) {
      EXPECT_LE(date, *previous_date) << a.dump() << ": not ordered by recent use";
    }
    previous_date = date;
  }
  EXPECT_TRUE(seen_stopped);

  auto find = [&](const std::string& id) {
    for (const auto& a : apps) {
      if (a["id"] == id) return a;
    }
    // An application that is not listed gives a null value. Indexing that yields null again, so
    // the checks below fail with a message and do not throw.
    return nlohmann::json();
  };
  EXPECT_EQ(find("com.brisq.desktop")["risk"], "forbidden");
  EXPECT_EQ(find("com.apple.Terminal")["risk"], "elevated");
  EXPECT_EQ(find("com.apple.Terminal")["warning"], "This app can execute commands; review every high-impact action.");
  EXPECT_EQ(find("com.apple.calculator")["allow_persistent_approval"], true);
  // An accessory application is never listed as running.
  const auto clock = find("org.brisq.sim.menuclock");
  if (!clock.is_null()) {
    EXPECT_FALSE(clock["is_running"].get<bool>());
  }
}

TEST_F(DefaultDesktop, ResolutionRefusalsReachTheClientUnchanged) {
  struct Case {
    std::string identifier;
    std::string err;
  };
  // Surrounding spaces are trimmed before the name is used, so the second message shows it without
  // them and a single space counts as empty.
  const std::vector<Case> cases = {
      {"Brisq", "Computer Use service error: application is not allowed for Computer Use: Brisq\n"},
      {"  no such app ", "Computer Use service error: Invalid app: no such app\n"},
      {" ", "Computer Use service error: Invalid app: empty identifier\n"},
  };
  for (const auto& c : cases) {
    const auto r = client({"observe", c.identifier});
    EXPECT_EQ(r.exit_code, 1) << c.identifier;
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
