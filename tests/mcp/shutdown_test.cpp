// The end of the server's input: a call still running is answered before the
// server exits, and one that would run on past the bound is given up on.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "mcp_process.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;

// A desktop with an application that shows up `delay_ms` after it is opened.
std::string slow_desktop(const testlib::TempDir& tmp, int delay_ms) {
  std::ifstream in(std::string(CUA_SOURCE_DIR) + "/tests/mcp/panel-scene.json");
  auto scene = nlohmann::json::parse(in);
  scene["applications"].push_back(
      {{"name", "Slow"},
       {"bundle_id", "org.test.slow"},
       {"bundle", "Applications/Slow.app"},
       {"running", false},
       {"launch_delay_ms", delay_ms},
       {"windows", {{{"number", 41}, {"title", "Slow"}, {"frame", {100, 100, 300, 200}}, {"children", nlohmann::json::array()}}}}});
  const std::string path = tmp.path() + "/scene.json";
  std::ofstream(path) << scene.dump();
  const std::string desk = tmp.path() + "/desk";
  EXPECT_EQ(testlib::run_sim(desk, {"init", path}).exit_code, 0);
  return desk;
}

struct Case {
  int delay_ms;
  bool answered;
};

class McpShutdown : public ::testing::TestWithParam<Case> {};

TEST_P(McpShutdown, TheEndOfInputWaitsForARunningCallUpToItsBound) {
  testlib::TempDir tmp;
  const std::string desk = slow_desktop(tmp, GetParam().delay_ms);
  {
    testlib::McpProcess server({{"HOME", tmp.path()}, {"PATH", "/usr/bin:/bin"}, {"BRISQ_CUA_SIM_DIR", desk}},
                               tmp.path() + "/server.err");
    ASSERT_TRUE(server.initialize().contains("serverInfo"));
    const int id = server.send("tools/call", {{"name", "get_app_state"}, {"arguments", {{"app", "org.test.slow"}}}});
    EXPECT_EQ(server.finish(60s), 0);
    const auto answer = server.answer(id, 1s);
    EXPECT_EQ(!answer.is_null(), GetParam().answered) << answer.dump().substr(0, 300);
  }
  testlib::run_sim(desk, {"shutdown"});
}

INSTANTIATE_TEST_SUITE_P(Delays, McpShutdown,
                         ::testing::Values(Case{1500, true},    // well within the 10 s bound
                                           Case{25000, false}));  // past it: cancelled, unanswered

}  // namespace
