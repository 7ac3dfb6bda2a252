// The system-tool runner: output collected, and a tool that never finishes
// ended with everything it started at the time limit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/tool_run.h"

namespace {

using namespace std::chrono_literals;
using cua::support::run_tool;

// Processes of a process group that are still alive (killed ones may linger as
// zombies until whoever adopted them reaps them).
int live_members(int group) {
  int live = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid pgrp ...: read from after the command name, which may hold spaces.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state = 0;
    int parent = 0, pgrp = 0;
    if (rest >> state >> parent >> pgrp && pgrp == group && state != 'Z') ++live;
  }
  return live;
}

TEST(ToolRun, CollectsBothOutputsAndTheExitStatus) {
  const auto ok = run_tool("/bin/sh", {"-c", "echo out; echo err >&2"}, 10s);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->succeeded);
  EXPECT_FALSE(ok->timed_out);
  EXPECT_EQ(ok->standard_output, "out\n");
  EXPECT_EQ(ok->standard_error, "err\n");
  const auto failed = run_tool("/bin/sh", {"-c", "exit 3"}, 10s);
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->succeeded);
  EXPECT_EQ(run_tool("/no/such/tool", {}, 10s).error(), ENOENT);
}

TEST(ToolRun, AToolThatNeverFinishesIsEndedWithItsChildrenAtTheLimit) {
  struct Case {
    std::string name;
    std::string script;
  };
  // Hung with its output open; done with its output closed but still running;
  // and a tool whose own child holds the output after the tool is gone.
  ASSERT_GE(live_members(::getpgrp()), 1);  // the reading of /proc sees a live group: this test's own
  for (const Case& c : {Case{"sleeps", "echo $$; sleep 1000"}, Case{"output closed", "echo $$; exec >&- 2>&-; sleep 1000"},
                        Case{"child holds output", "echo $$; sleep 1000 & exit 0"}}) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    const auto run = run_tool("/bin/sh", {"-c", c.script}, 1s);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->timed_out);
    EXPECT_FALSE(run->succeeded);
    EXPECT_EQ(run->standard_error, "sh did not finish within 1 s");
    EXPECT_LT(took, 5s);
    // The tool led its own process group; nothing of it is left running.
    EXPECT_EQ(live_members(std::stoi(run->standard_output)), 0);
  }
}

}  // namespace
