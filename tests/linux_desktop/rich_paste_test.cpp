// The real client's rich-paste smoke test against the GTK fixture on a private
// X11 desktop, through the shipped helper service, with the user's clipboard
// held by another application.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "desktop_session.h"
#include "process.h"
#include "keeper_children.h"
#include "x11_clipboard.h"

namespace {

namespace p = cua::platform;
using namespace std::chrono_literals;

// Each test starts a session with the fixture running, puts "mine" on that session's clipboard
// through user_, runs the client as a child process and parses the JSON it prints. The clipboard
// is then read back through user_, so a pass needs the client's own report and a separate look at
// the content to agree. The marker is given to both the fixture and the client, which ties the
// client's run to this fixture.
constexpr const char* kMarker = "BRISQ_REALDESKTOPABCD";

class RichPaste : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_unique<testlib::DesktopSession>(testlib::DesktopSession::Options{
        {{testlib::bin("brisq-cua-gtk-fixture"), kMarker}}, 1024, 768});
    // options() passes the same home as HOME, and desktop entries are looked up by default in
    // .local/share/applications below it.
    const auto folder = std::filesystem::path(session_->home()) / ".local/share/applications";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "org.brisq.cua.fixture.desktop")
        << "[Desktop Entry]\nType=Application\nName=CUA Synthetic Fixture\nExec="
        << testlib::bin("brisq-cua-gtk-fixture") << " " << kMarker << "\n";
    // A failed assertion here or below skips the test body but not TearDown, which therefore has
    // to cope with user_ still being null.
    const auto chosen = session_->choose_x11(options());
    ASSERT_EQ(chosen.exit_code, 0) << chosen.err;
    auto user = linux_desktop::X11Clipboard::open(session_->display());
    ASSERT_TRUE(user) << user.error();
    user_ = std::move(*user);
    user_->write({{{"public.utf8-plain-text"}, {{"public.utf8-plain-text", {'m', 'i', 'n', 'e'}}}}});
  }

  void TearDown() override {
    // The clipboard goes before the session, because it was opened on that session's display.
    user_.reset();
    session_.reset();
    desktop_test::stop_keepers();
  }

  testlib::RunOptions options() const {
    testlib::RunOptions o;
    o.env = std::map<std::string, std::string>{{"HOME", session_->home()}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
    o.timeout = 120s;
    return o;
  }

  // The smoke test, retried while the fixture is still coming up (its marker not yet observable).
  testlib::RunResult smoke(const std::vector<std::string>& extra) {
    std::vector<std::string> args{"rpc-paste-synthetic", kMarker};
    args.insert(args.end(), extra.begin(), extra.end());
    testlib::RunResult r;
    testlib::eventually(
        [&] {
          r = testlib::run(testlib::bin("brisq-cua-client"), args, options());
          // Only these three messages lead to another run. Exit code 1 with "not running" is tried
          // again, while exit code 1 with other text ends the wait at once. When the time runs
          // out, r still holds the last run, so the caller's assertion can print its error.
          return r.exit_code == 0 || (r.err.find("marker not found") == std::string::npos &&
                                         r.err.find("not running") == std::string::npos &&
                                         r.err.find("no application") == std::string::npos);
        },
        60s);
    return r;
  }

  std::string user_clipboard_text() {
    const auto items = user_->items();
    // A failed read and an empty clipboard give the same placeholder, which differs from "mine"
    // and so fails the comparison with a readable value.
    if (!items || items->empty()) return "(empty)";
    const auto* data = items->front().data_for_type("public.utf8-plain-text");
    return data ? std::string(data->begin(), data->end()) : "(no text)";
  }

  std::unique_ptr<testlib::DesktopSession> session_;
  std::unique_ptr<linux_desktop::X11Clipboard> user_;
};

TEST_F(RichPaste, AllThreeFormatsPassWithTheClipboardFingerprintUnchanged) {
  const auto r = smoke({});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto result = nlohmann::json::parse(r.out);
  // Without this count an empty list would pass, as the loop below would check nothing.
  ASSERT_EQ(result["checks"].size(), 3u) << r.out;
  for (const auto& check : result["checks"]) {
    EXPECT_TRUE(check["verifiedText"] && check["verifiedStyle"] && check["clipboardPreserved"]) << check.dump();
  }
  EXPECT_EQ(user_clipboard_text(), "mine");
}

TEST_F(RichPaste, CancelDuringPasteKeepsTheClipboard) {
  const auto r = smoke({"--cancel-during-paste"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto result = nlohmann::json::parse(r.out);
  // A cancelled run also exits with 0, so this flag is what tells it from a paste that ran to its
  // end.
  EXPECT_EQ(result["cancelled"], true);
  EXPECT_EQ(result["clipboardPreserved"], true);
  EXPECT_EQ(user_clipboard_text(), "mine");
}

}  // namespace
