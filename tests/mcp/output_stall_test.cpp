// A client that stops reading the server's output: the session ends on its
// own, with a message, instead of a write that waits for ever.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "mcp_process.h"
#include "process.h"

namespace {

TEST(McpOutput, AClientThatStopsReadingEndsTheSessionWithAMessage) {
  testlib::TempDir tmp;
  const std::string desk = tmp.path() + "/desk";
  ASSERT_EQ(testlib::run_sim(desk, {"init"}).exit_code, 0);
  {
    testlib::McpProcess server({{"HOME", tmp.path()}, {"PATH", "/usr/bin:/bin"}, {"BRISQ_CUA_SIM_DIR", desk}},
                               tmp.path() + "/server.err");
    ASSERT_TRUE(server.initialize().contains("serverInfo"));
    // Each answer carries an image (some 8 KiB): these fill the pipe that nobody reads many times over.
    for (int i = 0; i < 40; ++i) server.send("tools/call", {{"name", "get_app_state"}, {"arguments", {{"app", "TextEdit"}}}});
    EXPECT_EQ(server.finish(std::chrono::seconds(90)), 1);
  }
  std::ifstream err(tmp.path() + "/server.err");
  std::stringstream text;
  text << err.rdbuf();
  EXPECT_NE(text.str().find("the client read none of the output for 30 s; ending the session"), std::string::npos)
      << text.str();
  testlib::run_sim(desk, {"shutdown"});
}

}  // namespace
