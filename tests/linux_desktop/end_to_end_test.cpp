// The real client and helper service observing real applications on a private
// X11 desktop, chosen with brisq-cua-desktop.
#include <signal.h>
#include <sys/prctl.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop_test_support.h"

namespace {

using namespace desktop_test;
using namespace std::chrono_literals;

class EndToEnd : public DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    if (HasFatalFailure()) return;
    const auto chosen = session_->choose_x11(options());
    ASSERT_EQ(chosen.exit_code, 0) << chosen.err;
  }

  // What the client's user has: a home with the choice in it, and nothing of the session's environment.
  testlib::RunOptions options() const {
    testlib::RunOptions o;
    o.env = std::map<std::string, std::string>{
        {"HOME", session_->home()}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}, {"BRISQ_CUA_DIAGNOSTICS", "1"}};
    o.timeout = 90s;
    return o;
  }

  testlib::RunResult client(const std::vector<std::string>& args) {
    auto r = testlib::run(testlib::bin("brisq-cua-client"), args, options());
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  Client runner() {
    return [this](const std::vector<std::string>& args) { return client(args); };
  }
};

TEST_F(EndToEnd, ListAppsShowsBothApplications) { expect_both_applications_listed(runner()); }

TEST_F(EndToEnd, ObserveTextOfMousepadShowsTheTypedLineTitleAndMenuBar) {
  const auto mousepad = app_with_id(*backend_, "org.xfce.mousepad");
  ASSERT_TRUE(mousepad && activate(mousepad->pid));
  const std::string line = "observed through the client 7";
  ASSERT_EQ(run_in_session("/usr/bin/xdotool", {"type", "--delay", "20", line}).exit_code, 0);
  const std::string text = expect_mousepad_text_showing(runner(), line);
  EXPECT_NE(text.find("Untitled 1 - Mousepad"), std::string::npos) << text;
  // Only identifiers the application gave are shown; a place in the tree is not one.
  EXPECT_EQ(text.find("ID: Window["), std::string::npos) << text;
}

TEST_F(EndToEnd, ObserveOfCalculatorGivesAnImageOfTheRealWindow) {
  expect_image_of_the_real_window(runner(), "org.gnome.Calculator");
}

TEST_F(EndToEnd, SecondObservationOfAnUnchangedWindowKeepsTheStreamAndIds) {
  expect_second_observation_keeps_ids(runner(), "org.xfce.mousepad");
}

// This test's own descendants running the program `name` (by /proc/<pid>/comm);
// orphans come to this process, the subreaper, so a copy a launch tool started counts too.
int processes_named(const std::string& name) {
  std::multimap<int, int> children;  // parent -> child
  std::map<int, std::string> comm;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    int pid = 0, parent = 0;
    std::string command;
    char state = 0;
    if (!(stat >> pid >> command >> state >> parent)) continue;
    children.emplace(parent, pid);
    comm[pid] = command;
  }
  int count = 0;
  std::vector<int> pending{::getpid()};
  while (!pending.empty()) {
    const int pid = pending.back();
    pending.pop_back();
    for (auto [it, end] = children.equal_range(pid); it != end; ++it) {
      if (comm[it->second] == "(" + name + ")") ++count;
      pending.push_back(it->second);
    }
  }
  return count;
}

// A stopped application fails fast with its own message, is not reopened (no
// second copy started), and does not slow an observation of another one.
TEST_F(EndToEnd, StoppedApplicationFailsAsNotRespondingWhileAnotherIsObserved) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const int pid = session_->app_pid(0);
  ASSERT_EQ(processes_named("mousepad"), 1);
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  testlib::RunResult other;
  std::thread beside([&] { other = client({"observe-text", "org.gnome.Calculator"}); });
  const auto started = std::chrono::steady_clock::now();
  const auto r = client({"observe", "org.xfce.mousepad"});
  const auto elapsed = std::chrono::steady_clock::now() - started;
  beside.join();
  const int copies = processes_named("mousepad");
  kill(pid, SIGCONT);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.err.find("semantic UI state is unavailable: Mousepad (pid " + std::to_string(pid) +
                       ") is not responding to accessibility requests"),
            std::string::npos)
      << r.err;
  EXPECT_LT(elapsed, 10s) << "bounded by the walk budget, not by reopen and retries";
  EXPECT_EQ(copies, 1) << "a second copy was started";
  EXPECT_EQ(other.exit_code, 0) << other.err;
  EXPECT_NE(other.out.find("Calculator"), std::string::npos) << other.out;
}

// Reopening a running application shows its minimized window again instead of
// starting it a second time.
TEST_F(EndToEnd, ReopenShowsTheMinimizedWindowOfTheRunningApplication) {
  const auto window = run_in_session("/usr/bin/xdotool", {"search", "--onlyvisible", "--class", "mousepad"});
  ASSERT_EQ(window.exit_code, 0) << window.err;
  const std::string id = window.out.substr(0, window.out.find('\n'));
  ASSERT_EQ(run_in_session("/usr/bin/xdotool", {"windowminimize", "--sync", id}).exit_code, 0);
  const auto reopened = testlib::run(testlib::bin("brisq-cua-x11-open"), {"-g", "-b", "org.xfce.mousepad"}, options());
  EXPECT_EQ(reopened.exit_code, 0) << reopened.err;
  EXPECT_TRUE(testlib::eventually(
      [&] {
        const auto visible = run_in_session("/usr/bin/xdotool", {"search", "--onlyvisible", "--class", "mousepad"});
        return visible.out.find(id) != std::string::npos;
      },
      20s))
      << "the window stayed minimized";
  EXPECT_EQ(processes_named("mousepad"), 1) << "a second copy was started";
}

// A closed application is installed (its desktop entry), so the pipeline launches it
// again; one neither running nor installed is refused by resolution.
TEST_F(EndToEnd, ClosedApplicationIsLaunchedAgainAndAnUnknownOneRefused) {
  session_->stop(session_->app_pid(1));
  const auto r = client({"observe", "org.gnome.Calculator"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\"app_id\":\"org.gnome.Calculator\""), std::string::npos) << r.out;

  const auto unknown = client({"observe", "org.example.NotInstalled"});
  EXPECT_EQ(unknown.exit_code, 1) << unknown.out;
  EXPECT_NE(unknown.err.find("Invalid app: org.example.NotInstalled"), std::string::npos) << unknown.err;
}

}  // namespace
