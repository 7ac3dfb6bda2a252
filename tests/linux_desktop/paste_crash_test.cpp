// The MCP server killed at a random moment of a paste into the GTK fixture on
// a private X11 desktop: the selection dies with the server, and each next
// server puts the user's clipboard back.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <random>

#include "cua/clipboard_journal.h"
#include "cua/pasteboard.h"
#include "desktop_session.h"
#include "keeper_children.h"
#include "mcp_process.h"
#include "paste_crash.h"
#include "process.h"
#include "x11_clipboard.h"

namespace {

namespace p = cua::platform;
using namespace std::chrono_literals;

constexpr const char* kFixture = "org.brisq.cua.fixture";

// Two connections share the roles: user_ puts the original content on the clipboard, and reader_
// looks at it from outside, as the servers come and go.
class X11PasteCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    // Orphaned descendants are handed to this process instead of init. stop_keepers looks for
    // keepers by parent pid, so without this it would miss those whose server has ended.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the last server's keeper is ours to stop
    session_ = std::make_unique<testlib::DesktopSession>(testlib::DesktopSession::Options{
        {{testlib::bin("brisq-cua-gtk-fixture"), "BRISQ_CRASH_FIXTURE"}}, 1024, 768});
    testlib::RunOptions options;
    options.env = server_env();
    const auto chosen = session_->choose_x11(options);
    ASSERT_EQ(chosen.exit_code, 0) << chosen.err;
    auto user = linux_desktop::X11Clipboard::open(session_->display());
    auto reader = linux_desktop::X11Clipboard::open(session_->display());
    ASSERT_TRUE(user && reader);
    user_ = std::move(*user);
    reader_ = std::move(*reader);
    const auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    // Two types are offered, so a restore that brings back the plain text alone does not pass.
    user_->write({{{"public.html", "public.utf8-plain-text"},
                   {{"public.html", bytes("<i>mine</i>")}, {"public.utf8-plain-text", bytes("mine")}}}});
    // The reference is read back through reader_, the same way as the later snapshots, so like is
    // compared with like.
    original_ = snapshot();
    // A failed read also yields an empty snapshot, and two empty ones would compare equal; this
    // keeps the later comparisons from passing on nothing.
    ASSERT_FALSE(original_.items.empty());
  }

  void TearDown() override {
    // The connections go before the session that holds their display, and the keepers last, once
    // the display is gone.
    user_.reset();
    reader_.reset();
    session_.reset();
    desktop_test::stop_keepers();
  }

  std::map<std::string, std::string> server_env() const {
    return {{"HOME", session_->home()}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
  }
  // The clipboard as any other application sees it.
  cua::ClipboardSnapshot snapshot() {
    const auto taken = cua::SystemClipboard(*reader_).snapshot();
    return taken ? *taken : cua::ClipboardSnapshot{};
  }
  // Returns only after the reply to initialize, which callers rely on: a server restores the
  // clipboard before it answers, so a snapshot may be taken right away.
  std::unique_ptr<testlib::McpProcess> start_server() {
    auto server = std::make_unique<testlib::McpProcess>(server_env(), session_->home() + "/server.err");
    EXPECT_TRUE(server->initialize().contains("serverInfo"));
    return server;
  }
  bool observe(testlib::McpProcess& server) {
    return testlib::eventually(
        [&] {
          // A missing reply or an error result means not yet, and the call is repeated until the
          // time is up.
          const auto state = server.call_tool("get_app_state", {{"app", kFixture}});
          return !state.is_null() && !state.value("isError", false);
        },
        60s);
  }

  std::unique_ptr<testlib::DesktopSession> session_;
  std::unique_ptr<linux_desktop::X11Clipboard> user_, reader_;
  cua::ClipboardSnapshot original_;
};

TEST_F(X11PasteCrash, EachNextServerPutsBackTheClipboardOfTheOneKilledMidPaste) {
  const auto journals = cua::ensure_clipboard_journal_directory();
  ASSERT_TRUE(journals) << journals.error();
  const std::string board = reader_->name();
  // Drawn anew for each run and traced, so a failure names the seed its random moments came from.
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  auto server = start_server();
  const int rounds = testlib::crash_rounds(3, 20);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(observe(*server)) << "the fixture was not observed";
    // Sent without waiting for the reply, because the kill has to land while the paste is still
    // under way.
    server->send("tools/call", {{"name", "paste"}, {"arguments", {{"app", kFixture}, {"text", "BRISQ_KILLED"}}}});
    EXPECT_TRUE(testlib::kill_mid_paste(server->pid(), *journals, board, random)) << "the kill missed the paste";
    server->kill();
    // The new server is up before the assignment destroys the old process object; the old server
    // is already killed by then, so the two do not compete for the clipboard.
    server = start_server();  // puts the clipboard back before it answers
    EXPECT_TRUE(snapshot() == original_) << "the clipboard was lost";
    EXPECT_TRUE(cua::clipboard_journals(*journals, board).empty()) << "a journal was left";
  }
  // The last server ends in an orderly way, not by a kill, so the check after it covers the
  // clipboard's survival of a normal exit.
  EXPECT_EQ(server->finish(), 0);
  EXPECT_TRUE(snapshot() == original_) << "the clipboard did not outlive the server";
}

}  // namespace
