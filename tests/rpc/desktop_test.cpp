// The shipped service's RPC mode on a private simulated desktop: the hello,
// the key and paste actions, and a paste cancelled in flight. The user's
// pasteboard must come back exactly, however the paste ends.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <random>
#include <thread>

#include "cua/pasteboard.h"
#include "cua/platform/backend.h"
#include "cua/rpc.h"
#include "paste_crash.h"
#include "rpc_testing.h"
#include "sim_desktop/sim_desktop.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace p = cua::platform;

// The default scene's fixture window and the middle of its text area.
constexpr p::Point kFixtureTextArea{400 + 20 + 300, 300 + 70 + 130};

// Every test starts from its own home folder, simulated desktop and pasteboard snapshot. SetUp
// focuses the fixture's text area and records the pasteboard, the tests compare against that
// record, and TearDown looks for helpers still running.
class ServiceOnDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // As subreaper this process inherits orphaned descendants, so a helper whose direct parent has
    // exited still shows up among the children that TearDown lists.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const auto apps =
        backend_->workspace().running_applications_with_bundle_identifier("org.brisq.cua.fixture");
    ASSERT_EQ(apps.size(), 1u);
    fixture_pid_ = apps[0].pid;
    fixture_path_ = *apps[0].bundle_url_path;
    // The point works out to (720, 500). Clicking there gives the text area the focus, which
    // field_value() relies on when it asks for the focused element.
    ASSERT_TRUE(backend_->input().post_mouse_click(fixture_pid_, kFixtureTextArea, p::MouseButton::Left, 1, {}));
    original_ = pasteboard();
    // With an empty original, a pasteboard that had been wiped would compare equal to it and the
    // restore checks would prove nothing.
    ASSERT_FALSE(original_.items.empty());
  }

  void TearDown() override {
    // The desktop's own application processes end once their folder is gone;
    // only a helper may not be left.
    for (const int pid : testlib::children_of(::getpid())) {
      // With an error code, a process that exits between the listing and this read yields an empty
      // path instead of an exception, and an empty name passes the check below.
      std::error_code ec;
      const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
      EXPECT_NE(exe.filename(), "brisq-cua-service") << "a helper outlived its session";
    }
  }

  // Reads the text of whichever element has the focus. When there is none, or it has no string
  // value, a marker in angle brackets comes back, so a failed comparison shows which step came up
  // short.
  std::string field_value() {
    auto& ax = backend_->accessibility();
    const auto app = ax.create_application(fixture_pid_);
    const auto focused = ax.copy_attribute_value(*app, "AXFocusedUIElement");
    if (!focused.value || !focused.value->is<p::Element>()) return "<nothing focused>";
    const auto value = ax.copy_attribute_value(*focused.value->get<p::Element>(), "AXValue");
    return value.value && value.value->is<std::string>() ? *value.value->get<std::string>() : "<no value>";
  }

  // Needs a snapshot to be available. The polling thread in the cancel test takes its own, because
  // it has to cope with an empty one.
  cua::ClipboardSnapshot pasteboard() { return *cua::SystemClipboard(backend_->pasteboard()).snapshot(); }

  // Declaration order matters: the members below use home_.path() in their initialisers, and
  // destruction in reverse order keeps the folder object alive until they are gone.
  testlib::TempDir home_;
  rpctest::ScopedEnv home_env_{"HOME", home_.path()};
  rpctest::ScopedEnv service_{"BRISQ_CUA_SERVICE_BIN", testlib::bin("brisq-cua-service")};
  std::shared_ptr<p::Backend> backend_ = sim::make_backend(home_.path() + "/.brisq-cua-sim");
  p::ScopedBackend installed_{backend_};
  std::int32_t fixture_pid_ = 0;
  std::string fixture_path_;
  cua::ClipboardSnapshot original_;
};

TEST_F(ServiceOnDesktop, PasteArrivesStyledAndThePasteboardComesBack) {
  auto session = cua::rpc::CuaRpcSession::connect({}, 1280);
  ASSERT_TRUE(session) << session.error();
  // Tags and Markdown marks gone show that each format went in its own representation.
  const struct {
    const char* format;
    const char* text;
    const char* arrives;
  } rows[] = {
      {"html", "<p><b>BRISQ_ROW_HTML</b></p>", "BRISQ_ROW_HTML"},
      {"markdown", "**BRISQ_ROW_MARKDOWN**", "BRISQ_ROW_MARKDOWN"},
      {"text", "BRISQ_ROW_TEXT", "BRISQ_ROW_TEXT"},
  };
  // Actions act on the application's last observation, as the smoke command's do.
  ASSERT_TRUE(session->call("getAppState", {{"app", fixture_path_}, {"disableDiff", true}}));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.format);
    // Selects the whole field so that the paste replaces the previous row's text. Without it the
    // second row could read BRISQ_ROW_HTMLBRISQ_ROW_MARKDOWN and fail the exact comparison.
    ASSERT_TRUE(session->call("pressKey", {{"app", fixture_path_}, {"key", "cmd+a"}}));
    const auto pasted =
        session->call("paste", {{"app", fixture_path_}, {"format", row.format}, {"text", row.text}});
    ASSERT_TRUE(pasted) << pasted.error();
    EXPECT_TRUE(pasted->is_null());
    // Read once, without polling: by the time the call returns, the text must have arrived and the
    // pasteboard must be back.
    EXPECT_EQ(field_value(), row.arrives);
    EXPECT_TRUE(pasteboard() == original_) << "the user's pasteboard was not restored";
  }
}

TEST_F(ServiceOnDesktop, ActionsRefuseWhatTheyCannotDo) {
  auto session = cua::rpc::CuaRpcSession::connect({}, 1280);
  ASSERT_TRUE(session) << session.error();
  const struct {
    const char* method;
    json params;
    std::string error;
  } rows[] = {
      {"paste", {{"app", fixture_path_}, {"format", "rtf"}, {"text", "x"}}, "unsupported paste format: rtf"},
      {"paste",
       {{"app", "/Applications/Nowhere.app"}, {"format", "text"}, {"text", "x"}},
       "Invalid app: /Applications/Nowhere.app"},
      {"pressKey", {{"app", fixture_path_}, {"key", "cmd+a"}},
       "CUA Synthetic Fixture has no current app state; call get_app_state first"},
      {"pressKey", {{"app", fixture_path_}}, "invalid params for pressKey: key must be a string"},
      {"frobnicate", json::object(), "unknown method: frobnicate"},
  };
  // This loop has to run before the getAppState below, since the cmd+a row expects the error for
  // an application not yet observed.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method);
    EXPECT_EQ(session->call(row.method, row.params).error(), row.error);
    // A refusal is an ordinary answer: the same session must stay usable for the next row.
    EXPECT_TRUE(session->transport_open());
  }
  ASSERT_TRUE(session->call("getAppState", {{"app", fixture_path_}, {"disableDiff", true}}));
  EXPECT_TRUE(session->call("pressKey", {{"app", fixture_path_}, {"key", "hyper+a"}})
                  .error()
                  .starts_with("invalid computer-use action: invalid key: hyper+a (a key is one character"));
  EXPECT_TRUE(pasteboard() == original_);
}

// A click names an element of the application's last observation; the
// successful click itself is exercised through the paste smoke command.
TEST_F(ServiceOnDesktop, ClickRefusesAnIndexWithoutAnObservationBehindIt) {
  auto session = cua::rpc::CuaRpcSession::connect({}, 1280);
  ASSERT_TRUE(session) << session.error();
  // Takes raw JSON rather than an integer so that negative, fractional, string and oversized
  // indexes can be sent too.
  const auto click = [&](const json& index) {
    return session->call("click", {{"app", fixture_path_}, {"elementIndex", index}});
  };
  EXPECT_EQ(click(1).error(), "CUA Synthetic Fixture has no current app state; call get_app_state first");
  ASSERT_TRUE(session->call("getAppState", {{"app", fixture_path_}, {"disableDiff", true}}));
  const std::string bad_index = "invalid params for click: elementIndex must be an unsigned 32-bit integer";
  // 99999 fits the type and fails only on lookup in the observation. The other rows fail earlier,
  // as parameters: 4294967296 is 2^32, one more than an unsigned 32-bit integer holds.
  const struct {
    json index;
    std::string error;
  } rows[] = {
      {99999, "invalid computer-use action: element index 99999 is not in the last observation of "
              "CUA Synthetic Fixture; observe it again"},
      {-1, bad_index},
      {1.5, bad_index},
      {"1", bad_index},
      {4294967296ULL, bad_index},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.index.dump());
    EXPECT_EQ(click(row.index).error(), row.error);
  }
  EXPECT_TRUE(session->transport_open());
}

TEST_F(ServiceOnDesktop, CancelledPasteLeavesThePasteboardAsItWas) {
  // The worker captures a copy of this flag, so the test depends on copies sharing one state:
  // cancelling the copy must reach the session.
  const cua::ipc::CancelFlag cancel;
  auto session = cua::rpc::CuaRpcSession::connect(cancel, 1280);
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE(session->call("getAppState", {{"app", fixture_path_}, {"disableDiff", true}}));
  // Cancels as soon as the payload is on the pasteboard, well inside the paste.
  std::thread worker([this, cancel] {
    // If the payload never appears, the worker still stops after 30 s and cancels, so the join
    // below cannot wait on this loop for ever.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    const auto unchanged = [this] {
      const auto now = cua::SystemClipboard(backend_->pasteboard()).snapshot();
      // A snapshot that could not be taken counts as unchanged, so polling goes on until different
      // content is really seen.
      return !now || *now == original_;
    };
    while (unchanged() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(2ms);
    }
    cancel.cancel();
  });
  const auto pasted =
      session->call("paste", {{"app", fixture_path_}, {"format", "html"}, {"text", "<b>BRISQ_CANCEL</b>"}});
  worker.join();
  EXPECT_EQ(pasted.error(), "native CUA cancelled");
  // The call has stopped the helper; it put the pasteboard back on its way out.
  EXPECT_FALSE(session->service_pid());
  EXPECT_TRUE(pasteboard() == original_) << "the user's pasteboard was lost";
}

TEST_F(ServiceOnDesktop, AServiceKilledMidPasteLosesNothingTheNextOnePutsTheClipboardBack) {
  const auto journals = cua::ensure_clipboard_journal_directory();
  ASSERT_TRUE(journals) << journals.error();
  const std::string board = backend_->pasteboard().name();
  std::mt19937 random(std::random_device{}());
  const int rounds = testlib::crash_rounds(3, 20);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Starting puts back what the service killed in the round before had saved.
    auto session = cua::rpc::CuaRpcSession::connect({}, 1280);
    ASSERT_TRUE(session) << session.error();
    // In round 0 this only confirms the starting state. From round 1 on it checks that connecting
    // undid the previous kill, and the next line that no journal stayed behind.
    EXPECT_TRUE(pasteboard() == original_) << "the user's pasteboard was lost";
    EXPECT_TRUE(cua::clipboard_journals(*journals, board).empty());
    ASSERT_TRUE(session->call("getAppState", {{"app", fixture_path_}, {"disableDiff", true}}));
    // The call blocks until the service answers or dies, so it runs on its own thread while this
    // one does the killing. It is expected to fail.
    std::thread paste([&] {
      EXPECT_FALSE(session->call("paste", {{"app", fixture_path_}, {"format", "text"}, {"text", "BRISQ_KILLED"}}));
    });
    const auto pid = session->service_pid();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(testlib::kill_mid_paste(*pid, *journals, board, random)) << "the kill missed the paste";
    // The thread uses the session by reference, so it must finish before the session is destroyed
    // at the end of the round.
    paste.join();
  }
  // The last kill has no following round to recover it. With three rounds, the connects in rounds
  // 1 and 2 recover the first two kills and this extra one recovers the third.
  ASSERT_TRUE(cua::rpc::CuaRpcSession::connect({}, 1280));
  EXPECT_TRUE(pasteboard() == original_) << "the user's pasteboard was lost";
  EXPECT_TRUE(cua::clipboard_journals(*journals, board).empty());
}

}  // namespace
