// The X server ending under a running MCP server: the call fails with a clear
// message, and the server keeps serving (and connects again when it can).
#include <gtest/gtest.h>

#include "desktop_session.h"
#include "mcp_process.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;

std::string text_of(const nlohmann::json& result) {
  std::string text;
  for (const auto& c : result.value("content", nlohmann::json::array())) text += c.value("text", "");
  return text;
}

TEST(DisplayLoss, AServerWhoseXServerEndsAnswersWithAnErrorAndKeepsServing) {
  testlib::DesktopSession session({{{"gnome-calculator"}}, 1024, 768});
  const auto o = session.user_options(30s);
  const auto& env = *o.env;
  const auto chosen = session.choose_x11(o);
  ASSERT_EQ(chosen.exit_code, 0) << chosen.err;
  testlib::McpProcess server(env, session.home() + "/server.err");
  ASSERT_TRUE(server.initialize().contains("serverInfo"));
  ASSERT_TRUE(testlib::eventually(
      [&] {
        const auto state = server.call_tool("get_app_state", {{"app", "org.gnome.Calculator"}});
        return !state.is_null() && !state.value("isError", false);
      },
      60s));

  session.kill_x_server();
  const auto after = server.call_tool("get_app_state", {{"app", "org.gnome.Calculator"}});
  ASSERT_FALSE(after.is_null()) << "the server ended with its display";
  EXPECT_TRUE(after.value("isError", false)) << after.dump();
  EXPECT_NE(text_of(after).find("connection to the desktop was lost"), std::string::npos) << after.dump();
  // Still serving: the next call tries the display again and says so.
  const auto again = server.call_tool("list_apps", nlohmann::json::object());
  ASSERT_FALSE(again.is_null()) << "the server ended with its display";
  EXPECT_NE(text_of(again).find("cannot be reached again"), std::string::npos) << again.dump();
  EXPECT_EQ(server.finish(), 0);
}

// A service started once the X server is gone: it says why and ends, and the
// client's command fails (rather than describe an empty desktop); no signal.
TEST(DisplayLoss, AnObservationWithoutTheXServerFailsWithAMessage) {
  testlib::DesktopSession session({{}, 1024, 768});
  const auto o = session.user_options(60s);
  ASSERT_EQ(session.choose_x11(o).exit_code, 0);
  session.kill_x_server();
  const auto r = testlib::run(testlib::bin("brisq-cua-client"), {"observe-text", "org.gnome.Calculator"}, o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("desktop unavailable: cannot open X display"), std::string::npos) << r.err;
  const auto listed = testlib::run(testlib::bin("brisq-cua-client"), {"list-apps"}, o);
  EXPECT_EQ(listed.exit_code, 1) << listed.out << listed.err;
  EXPECT_EQ(listed.out.find("[]"), std::string::npos) << listed.out;
}

}  // namespace
