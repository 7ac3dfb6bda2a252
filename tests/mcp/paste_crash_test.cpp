// The MCP server killed at a random moment of a paste, over and over, on the
// simulated desktop: each next server puts the user's clipboard back.
#include <gtest/gtest.h>

#include <random>

#include "cua/clipboard_journal.h"
#include "cua/pasteboard.h"
#include "cua/platform/backend.h"
#include "mcp_process.h"
#include "paste_crash.h"
#include "process.h"
#include "sim_desktop/sim_desktop.h"

namespace {

namespace p = cua::platform;

p::PasteboardItem item(std::vector<std::pair<std::string, std::string>> representations) {
  p::PasteboardItem out;
  for (auto& [type, data] : representations) {
    out.types.push_back(type);
    out.data.emplace(type, std::vector<std::uint8_t>(data.begin(), data.end()));
  }
  return out;
}

// The simulated desktop lives in a temporary folder and outlasts the servers. The test holds its
// own backend on the same folder, so it can read the clipboard whether or not a server is running.
class McpPasteCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testlib::run_sim(desk(), {"init"}).exit_code, 0);
    backend_ = sim::make_backend(desk());
    // Two items, several representations each: all of it must come back.
    backend_->pasteboard().write({item({{"public.html", "<i>mine</i>"}, {"public.utf8-plain-text", "mine"}}),
                                  item({{"public.png", std::string(50000, '\x89')}})});
    // Taken through the same snapshot code as the later checks, so the two compare directly, item
    // by item.
    original_ = *cua::SystemClipboard(backend_->pasteboard()).snapshot();
  }
  void TearDown() override { testlib::run_sim(desk(), {"shutdown"}); }

  std::string desk() const { return tmp_.path() + "/desk"; }
  std::unique_ptr<testlib::McpProcess> start_server() {
    auto server = std::make_unique<testlib::McpProcess>(
        std::map<std::string, std::string>{{"HOME", tmp_.path()}, {"PATH", "/usr/bin:/bin"},
                                           {"BRISQ_CUA_SIM_DIR", desk()}},
        tmp_.path() + "/server.err");
    // Waiting for the answer to initialize means that the server has finished its recovery when
    // this returns.
    EXPECT_TRUE(server->initialize().contains("serverInfo"));
    return server;
  }
  void expect_clipboard_back(const std::filesystem::path& journals) {
    // A snapshot that fails holds an error and compares unequal, so it is reported here as a lost
    // clipboard.
    EXPECT_TRUE(cua::SystemClipboard(backend_->pasteboard()).snapshot() == original_) << "the clipboard was lost";
    EXPECT_TRUE(cua::clipboard_journals(journals, backend_->pasteboard().name()).empty()) << "a journal was left";
  }

  testlib::TempDir tmp_;
  std::shared_ptr<p::Backend> backend_;
  cua::ClipboardSnapshot original_;
};

TEST_F(McpPasteCrash, EachNextServerPutsBackTheClipboardOfTheOneKilledMidPaste) {
  const auto journals = cua::ensure_clipboard_journal_directory();
  ASSERT_TRUE(journals) << journals.error();
  const std::uint32_t seed = std::random_device{}();
  // The trace prints the seed with a failure, so that the same sequence of random numbers can be
  // used again.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  auto server = start_server();
  const int rounds = testlib::crash_rounds(6, 100);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each round begins with a new server, which has not yet observed the application.
    const auto state = server->call_tool("get_app_state", {{"app", "org.brisq.cua.fixture"}});
    ASSERT_FALSE(state.is_null() || state.value("isError", false)) << state.dump();
    // send does not wait for the answer as call_tool does, so the kill can fall while the paste is
    // still running.
    server->send("tools/call", {{"name", "paste"},
                                {"arguments", {{"app", "org.brisq.cua.fixture"}, {"text", "BRISQ_KILLED"}}}});
    EXPECT_TRUE(testlib::kill_mid_paste(server->pid(), *journals, backend_->pasteboard().name(), random))
        << "the kill missed the paste";
    // The old process has to be gone before the next one starts, because recovery leaves the
    // journal of a running writer alone.
    server->kill();
    server = start_server();  // puts the clipboard back before it answers
    expect_clipboard_back(*journals);
  }
  // The last server was given no paste. Its normal exit must leave the clipboard as it was, too.
  EXPECT_EQ(server->finish(), 0);
  expect_clipboard_back(*journals);
}

}  // namespace
