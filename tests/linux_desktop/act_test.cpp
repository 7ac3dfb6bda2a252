// The backend acting on real applications: typed text and shortcuts in
// mousepad, clicks that move the focus in the GTK fixture, and pastes of every
// format into the fixture with the user's clipboard as it was afterwards.
#include <cstdlib>
#include <fstream>
#include <functional>

#include "cua/local_session.h"
#include "cua/pasteboard.h"
#include "cua/actions.h"
#include "cua/semantic.h"
#include "desktop_test_support.h"
#include "keeper_children.h"
#include "x11_clipboard.h"

namespace {

using namespace desktop_test;
using namespace std::chrono_literals;

// Given to the fixture on its command line and later looked for in the text it shows, so the
// launch and the desktop entry use the same string.
constexpr const char* kMarker = "BRISQ_ACTINGDESKTOPQ";
constexpr const char* kFixtureId = "org.brisq.cua.fixture";

// Each test gets a desktop of its own with mousepad and the fixture running. The entry and HOME
// must be in place before the backend is made, and the tests start only when both applications are
// ready.
class ActingDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_unique<testlib::DesktopSession>(testlib::DesktopSession::Options{
        {{"mousepad"}, {testlib::bin("brisq-cua-gtk-fixture"), kMarker}}, 1280, 800});
    write_fixture_entry(session_->home());
    // The backend finds installed applications under the home it runs with.
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    ::setenv("HOME", session_->home().c_str(), 1);
    // The display or the bus may still be starting, so a failed attempt is repeated until
    // kStartLimit.
    ASSERT_TRUE(testlib::eventually(
        [&] {
          auto made = linux_desktop::make_backend({session_->display(), session_->session_bus(), std::nullopt});
          if (made) backend_ = *made;
          return made.has_value();
        },
        kStartLimit));
    ASSERT_TRUE(testlib::eventually([&] { return ready(*backend_, "org.xfce.mousepad") && ready(*backend_, kFixtureId); },
                                    kStartLimit));
    installed_ = std::make_unique<p::ScopedBackend>(backend_);
  }

  void TearDown() override {
    // The backend goes before the session whose display and bus it was made with. If SetUp stopped
    // early, TearDown still runs, and reset() on an empty pointer does nothing.
    installed_.reset();
    backend_.reset();
    session_.reset();
    desktop_test::stop_keepers();
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
  }

  static void write_fixture_entry(const std::string& home) {
    const auto folder = std::filesystem::path(home) / ".local/share/applications";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / (std::string(kFixtureId) + ".desktop"))
        << "[Desktop Entry]\nType=Application\nName=CUA Synthetic Fixture\nExec="
        << testlib::bin("brisq-cua-gtk-fixture") << " " << kMarker << "\n";
  }

  std::int32_t pid_of(const std::string& id) { return app_with_id(*backend_, id).value().pid; }

  // Captures the tree anew on each call and returns the first node that matches, moved out of the
  // capture so that it outlives it. An empty result means no match or no capture; callers that
  // poll treat both as not yet.
  template <class Predicate>
  std::optional<cua::semantic::SemanticNode> find_node(std::int32_t pid, Predicate wanted) {
    auto state = cua::semantic::SemanticState::capture_pid(pid);
    if (!state) return std::nullopt;
    for (auto& n : state->nodes) {
      if (wanted(n)) return std::move(n);
    }
    return std::nullopt;
  }

  // The text of a fresh observation through the pipeline.
  std::string observe(const std::string& id) {
    // A new session for each look. Errors come back as text too, so they appear in the message of
    // a poll that fails.
    cua::LocalAppSession session(1280);
    const auto app = session.resolve(id);
    if (!app) return "resolve failed: " + app.error().display();
    const auto obs = session.get_app_state(*app, true);
    return obs ? obs->text : "observe failed: " + obs.error().display();
  }

  std::unique_ptr<testlib::DesktopSession> session_;
  std::shared_ptr<p::Backend> backend_;
  std::unique_ptr<p::ScopedBackend> installed_;
  std::optional<std::string> saved_home_;
};

TEST_F(ActingDesktop, TypedTextAndShortcutsReachMousepad) {
  const auto pid = pid_of("org.xfce.mousepad");
  auto& input = backend_->input();
  // Compares the whole value, so a lost, doubled or leftover character fails as well.
  auto text_area_holds = [&](const std::string& text) {
    return testlib::eventually(
        [&] {
          const auto area = find_node(pid, [](const auto& n) { return n.role == "AXTextArea"; });
          return area && area->value == text;
        },
        20s);
  };
  ASSERT_TRUE(input.post_text(pid, "héllo wörld ✓ 42"));
  EXPECT_TRUE(text_area_holds("héllo wörld ✓ 42"));
  // Selects everything, so the next text replaces the first. The wait above gives the first text
  // time to arrive before it is selected.
  ASSERT_TRUE(input.post_key(pid, {"a", {p::Modifier::Command}}));
  ASSERT_TRUE(input.post_text(pid, "replaced ñ€"));
  ASSERT_TRUE(input.post_key(pid, {"?", {}}));  // on the shifted level of its key
  EXPECT_TRUE(text_area_holds("replaced ñ€?"));
}

TEST_F(ActingDesktop, KeysWithoutAnXKeyAreRefused) {
  const auto pid = pid_of("org.xfce.mousepad");
  EXPECT_FALSE(backend_->input().post_key(pid, {"nosuchkey", {}}));
  EXPECT_FALSE(backend_->input().post_text(pid, "\xff\xfe"));
  EXPECT_FALSE(backend_->input().post_key(999999, {"a", {}}));  // no such process, no window
}

TEST_F(ActingDesktop, ClickAtAnElementsCentreFocusesIt) {
  const auto pid = pid_of(kFixtureId);
  // The note field (known by its placeholder), then the text area (by the marker it holds).
  struct Case {
    std::string shown;
    std::function<bool(const cua::semantic::SemanticNode&)> is_target;
  };
  // With two targets clicked in turn, at least one click has to move the focus, whichever element
  // held it at the start.
  const std::vector<Case> cases{{"Note", [](const auto& n) { return n.placeholder == "Note"; }},
                                {kMarker, [](const auto& n) { return n.value.find(kMarker) != std::string::npos; }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const auto node = find_node(pid, c.is_target);
    ASSERT_TRUE(node && node->frame);
    const p::Point centre{node->frame->x + node->frame->width / 2, node->frame->y + node->frame->height / 2};
    ASSERT_TRUE(backend_->input().post_mouse_click(pid, centre, p::MouseButton::Left, 1, {}));
    std::string text;
    EXPECT_TRUE(testlib::eventually(
        [&] {
          text = observe(kFixtureId);
          const auto at = text.find("\nThe focused UI element is ");
          if (at == std::string::npos) return false;
          // at is the newline before the sentence, so with at 10 and the next newline at 50 the
          // line is 39 characters long. With no further newline the length is huge and substr
          // stops at the end of the text. Only this line is searched, since the marker may also
          // appear elsewhere in the observation.
          const auto line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
          return line.find(c.shown) != std::string::npos;
        },
        20s))
        << text;
  }
}

TEST_F(ActingDesktop, PasteOfEveryFormatCarriesItsStyleAndKeepsTheClipboard) {
  // The user's clipboard belongs to another application.
  auto user = linux_desktop::X11Clipboard::open(session_->display());
  ASSERT_TRUE(user) << user.error();
  (*user)->write({{{"public.utf8-plain-text"}, {{"public.utf8-plain-text", {'m', 'i', 'n', 'e'}}}}});
  // Taken once, after the user's text is in place, and compared after each format, so a clipboard
  // changed by one paste shows in that round.
  const auto before = cua::clipboard_fingerprint();
  ASSERT_TRUE(before) << before.error();

  const auto app = app_with_id(*backend_, kFixtureId);
  ASSERT_TRUE(app && app->bundle_url_path);
  struct Case {
    std::string format, payload, shown, status;
  };
  const std::string m = kMarker;
  // Each payload carries its own suffix, so text left by an earlier round cannot pass for the new
  // paste; the status tells whether the style came along, such as bold from the asterisks in
  // markdown.
  for (const auto& c : std::vector<Case>{{"text", m + "_TEXT", m + "_TEXT", "Rich: plain"},
                                         {"html", "<p><b>" + m + "_HTML</b></p>", m + "_HTML", "Rich: bold"},
                                         {"markdown", "**" + m + "_MARKDOWN**", m + "_MARKDOWN", "Rich: bold"}}) {
    SCOPED_TRACE(c.format);
    // Selects the old contents so that the paste replaces them.
    ASSERT_TRUE(backend_->input().post_key(app->pid, {"a", {p::Modifier::Command}}));
    const auto pasted = cua::actions::paste(app->pid, *cua::actions::paste_format(c.format), c.payload, [] { return false; });
    ASSERT_TRUE(pasted) << pasted.error();
    std::string text;
    EXPECT_TRUE(testlib::eventually(
        [&] {
          text = observe(kFixtureId);
          return text.find(c.shown) != std::string::npos && text.find(c.status) != std::string::npos;
        },
        20s))
        << text;
    const auto after = cua::clipboard_fingerprint();
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(*after, *before);
  }
}

}  // namespace
