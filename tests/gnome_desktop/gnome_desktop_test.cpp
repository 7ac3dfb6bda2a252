// The real client, helper service and backend on a private GNOME Shell session
// on Wayland (headless, our extension enabled), with mousepad (GTK 3) and
// gnome-calculator (GTK 4) as native Wayland clients: the checks the X11
// desktop suites make, on one session shared by the whole suite.
#include <gio/gio.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop_test_support.h"

namespace {

using namespace desktop_test;
using namespace std::chrono_literals;

class GnomeDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skipped_ = testlib::GnomeSession::unavailable();
    if (!skipped_.empty()) return;
    session_ = new testlib::GnomeSession({"mousepad", "gnome-calculator"});
    const auto made = linux_desktop::make_backend(
        {session_->display(), session_->session_bus(), std::nullopt, linux_desktop::Session::GnomeWayland});
    if (made) backend_ = new std::shared_ptr<p::Backend>(*made);
    failure_ = made ? std::string() : made.error();
    GError* error = nullptr;
    shell_ = g_dbus_connection_new_for_address_sync(
        session_->session_bus().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error != nullptr) {
      failure_ += error->message;
      g_error_free(error);
    }
  }

  static void TearDownTestSuite() {
    if (shell_ != nullptr) g_object_unref(shell_);
    shell_ = nullptr;
    delete backend_;
    backend_ = nullptr;
    delete session_;
    session_ = nullptr;
  }

  void SetUp() override {
    if (!skipped_.empty()) GTEST_SKIP() << skipped_;
    ASSERT_TRUE(failure_.empty()) << failure_;
    ASSERT_TRUE(testlib::eventually(
        [&] { return ready(backend(), "org.xfce.mousepad") && ready(backend(), "org.gnome.Calculator"); }, kStartLimit))
        << "applications did not come up";
    const auto chosen = session_->choose_gnome(options());
    ASSERT_EQ(chosen.exit_code, 0) << chosen.err;
  }

  static p::Backend& backend() { return **backend_; }

  // What the client's user has: a home with the choice in it, and nothing of the session's environment.
  static testlib::RunOptions options() {
    auto o = session_->user_options(90s);
    o.env->emplace("BRISQ_CUA_DIAGNOSTICS", "1");
    return o;
  }

  static testlib::RunResult client(const std::vector<std::string>& args) {
    auto r = testlib::run(testlib::bin("brisq-cua-client"), args, options());
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  // One call of our extension, as any client of the session bus makes it; its reply or nothing.
  static GVariant* shell_call(const char* method, GVariant* arguments) {
    return g_dbus_connection_call_sync(shell_, "dev.brisq.Cua", "/dev/brisq/Cua", "dev.brisq.Cua", method, arguments,
                                       nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }

  // The shell's id of the first window of `pid`.
  static std::optional<guint64> window_of(std::int32_t pid) {
    GVariant* reply = shell_call("Windows", nullptr);
    if (reply == nullptr) return std::nullopt;
    GVariantIter* windows = nullptr;
    g_variant_get(reply, "(a(tusss(iiii)(iiii)bbbbst))", &windows);
    std::optional<guint64> id;
    guint64 window = 0;
    guint32 owner = 0;
    while (g_variant_iter_next(windows, "(tu&s&s&s(iiii)(iiii)bbbb&st)", &window, &owner, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr)) {
      if (static_cast<std::int32_t>(owner) == pid && !id) id = window;
    }
    g_variant_iter_free(windows);
    g_variant_unref(reply);
    return id;
  }

  // The shell's window of `pid` made the focused one, as a person's click on it would.
  static bool focus(std::int32_t pid) {
    const auto id = window_of(pid);
    if (!id) return false;
    GVariant* done = shell_call("Activate", g_variant_new("(t)", *id));
    if (done != nullptr) g_variant_unref(done);
    return done != nullptr &&
           testlib::eventually([&] { return backend().workspace().frontmost_application_pid() == pid; }, 20s);
  }

  // The resident memory of the process serving our extension, in MiB.
  static std::optional<long> shell_resident_mib() {
    GVariant* reply =
        g_dbus_connection_call_sync(shell_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "GetConnectionUnixProcessID", g_variant_new("(s)", "dev.brisq.Cua"),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) / 1024;
    }
    return std::nullopt;
  }

  // Large answers of the shell stay in it until its garbage is collected, and
  // bytes put into a reply there stayed for good: calls of `method` in a row must
  // grow the shell by less than `limit` MiB.
  static void expect_no_pile_up(const char* method, const std::function<GVariant*()>& arguments, int calls,
                                long limit) {
    const auto before = shell_resident_mib();
    ASSERT_TRUE(before);
    for (int i = 0; i < calls; ++i) {
      GVariant* answer = shell_call(method, arguments());
      ASSERT_NE(answer, nullptr) << method;
      g_variant_unref(answer);
    }
    const auto after = shell_resident_mib();
    ASSERT_TRUE(after);
    EXPECT_LT(*after - *before, limit) << method << ": from " << *before << " MiB to " << *after << " MiB";
  }

  // Letters, digits and spaces typed on the compositor's keyboard (their keysyms are their codes).
  static bool type(const std::string& text) {
    for (const char c : text) {
      for (const bool pressed : {true, false}) {
        GVariant* done = shell_call("Key", g_variant_new("(ub)", static_cast<guint32>(c), pressed));
        if (done == nullptr) return false;
        g_variant_unref(done);
      }
    }
    return true;
  }

  static inline std::string skipped_;
  static inline std::string failure_;
  static inline testlib::GnomeSession* session_ = nullptr;
  static inline std::shared_ptr<p::Backend>* backend_ = nullptr;
  static inline GDBusConnection* shell_ = nullptr;
};

TEST_F(GnomeDesktop, ListAppsShowsBothApplications) { expect_both_applications_listed(client); }

TEST_F(GnomeDesktop, ObserveOfCalculatorGivesAnImageOfTheRealWindow) {
  expect_image_of_the_real_window(client, "org.gnome.Calculator");
}

TEST_F(GnomeDesktop, ObserveTextOfMousepadShowsTheTypedLineTitleAndMenuBar) {
  const auto mousepad = app_with_id(backend(), "org.xfce.mousepad");
  ASSERT_TRUE(mousepad && focus(mousepad->pid));
  const std::string line = "typed on wayland 7";
  ASSERT_TRUE(type(line));
  const std::string text = expect_mousepad_text_showing(client, line);
  EXPECT_NE(text.find("Mousepad"), std::string::npos) << text;
}

TEST_F(GnomeDesktop, SecondObservationOfAnUnchangedWindowKeepsTheStreamAndIds) {
  expect_second_observation_keeps_ids(client, "org.gnome.Calculator");
}

// A stopped Wayland client fails within the budget with its own message, and
// does not slow an observation of another one.
TEST_F(GnomeDesktop, StoppedApplicationFailsAsNotRespondingWhileAnotherIsObserved) {
  const int pid = session_->app_pid(0);
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  testlib::RunResult other;
  std::thread beside([&] { other = client({"observe-text", "org.gnome.Calculator"}); });
  const auto started = std::chrono::steady_clock::now();
  const auto r = client({"observe", "org.xfce.mousepad"});
  const auto elapsed = std::chrono::steady_clock::now() - started;
  beside.join();
  kill(pid, SIGCONT);
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.err.find("(pid " + std::to_string(pid) + ") is not responding to accessibility requests"),
            std::string::npos)
      << r.err;
  EXPECT_LT(elapsed, 10s);
  EXPECT_EQ(other.exit_code, 0) << other.err;
  EXPECT_NE(other.out.find("Calculator"), std::string::npos) << other.out;
}

// The toolkit places elements in its window; the backend places them on the
// screen, inside the frame the shell gives the window.
TEST_F(GnomeDesktop, CalculatorButtonsLieInsideItsWindowOnTheScreen) {
  const auto calculator = app_with_id(backend(), "org.gnome.Calculator");
  ASSERT_TRUE(calculator);
  auto& access = backend().accessibility();
  const auto app = access.create_application(calculator->pid);
  ASSERT_TRUE(app);
  const auto window = access.copy_attribute_value(*app, "AXFocusedWindow");
  ASSERT_TRUE(window.value && window.value->get<p::Element>());
  const auto windows = backend().windows().copy_window_info(p::window_list::kOptionOnScreenOnly, 0);
  ASSERT_TRUE(windows);
  const auto w = std::ranges::find(*windows, std::optional<double>(calculator->pid), &p::WindowRecord::owner_pid);
  ASSERT_NE(w, windows->end());
  const p::Rect frame{*w->bounds->x, *w->bounds->y, *w->bounds->width, *w->bounds->height};
  std::vector<p::Element> buttons;
  find_all(access, *window.value->get<p::Element>(), "AXButton", buttons);
  ASSERT_GT(buttons.size(), 10u);
  double lowest = frame.y;
  for (const auto& button : buttons) {
    const auto place = access.copy_attribute_value(button, "AXFrame");
    ASSERT_TRUE(place.value && place.value->get<p::Rect>());
    const p::Rect b = *place.value->get<p::Rect>();
    if (b.width == 0) continue;
    EXPECT_GE(b.x, frame.x - 1);
    EXPECT_GE(b.y, frame.y - 1);
    EXPECT_LE(b.x + b.width, frame.x + frame.width + 1);
    EXPECT_LE(b.y + b.height, frame.y + frame.height + 1);
    lowest = std::max(lowest, b.y + b.height);
  }
  // The keypad fills the lower part of the window: counted from the screen's
  // corner instead of the window's, it would end far above its bottom.
  EXPECT_GT(lowest, frame.y + frame.height * 0.8);
}

// 30 reads of a 4 MiB clipboard, then 200 pictures of 1.5 MB (whose collected
// memory the shell keeps for its next allocations, which would hide a smaller loss).
TEST_F(GnomeDesktop, ClipboardReadsAndWindowPicturesDoNotPileUpInTheShell) {
  const std::vector<std::uint8_t> text(std::size_t{4} << 20, 'x');
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1);
  GVariant* written = shell_call("ClipboardWrite", g_variant_new("(s@ay)", "text/plain;charset=utf-8", bytes));
  ASSERT_NE(written, nullptr);
  g_variant_unref(written);
  expect_no_pile_up("ClipboardRead", [] { return g_variant_new("(s)", "text/plain;charset=utf-8"); }, 30, 50);
  const auto window = window_of(session_->app_pid(0));
  ASSERT_TRUE(window);
  expect_no_pile_up("WindowPixels", [&] { return g_variant_new("(t)", *window); }, 200, 100);
}

TEST_F(GnomeDesktop, StreamDeliversFramesOfTheWindowUntilStopped) {
  const auto calculator = app_with_id(backend(), "org.gnome.Calculator");
  ASSERT_TRUE(calculator);
  std::shared_ptr<const p::PixelBuffer> last;
  stream_until_stopped(backend(), calculator->pid, last);
  ASSERT_TRUE(last);
  // The window's pixels, not a blank texture.
  EXPECT_NE(std::ranges::adjacent_find(last->bytes, std::ranges::not_equal_to{}), last->bytes.end());
}

// The shell shows no lock here (its screen shield needs a display manager);
// the guardian and the client read the session as unlocked through it.
TEST_F(GnomeDesktop, TheSessionIsUnlockedForTheGuardianAndTheClient) {
  const auto session = backend().console().session_dictionary();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->at(std::string(p::kSessionScreenIsLockedKey)), p::Value(false));
  auto o = options();
  o.timeout = 5s;
  const auto guardian = testlib::run(testlib::bin("brisq-cua-guardian"), {}, o);
  const auto first = nlohmann::json::parse(guardian.out.substr(0, guardian.out.find('\n')), nullptr, false);
  ASSERT_TRUE(first.is_object()) << guardian.out << guardian.err;
  EXPECT_EQ(first["lock"], false) << guardian.out;
  const auto permissions = client({"permissions"});
  EXPECT_EQ(permissions.exit_code, 0) << permissions.err;
}

}  // namespace
