/*
 * Checks how an approved application record becomes a running process, and when that is refused.
 * The AppsTest cases set desk() state by hand and read the launch tool's log, while the Launch
 * cases load a scene into a simulated desktop with real bundle folders. A record from
 * make_app_info goes into reopen_app or ensure_app_running, and the result is a running record or
 * an AppError compared by its exact text. A scene must be loaded before those calls, since
 * load_scene also installs the backend.
 */
#include <cstdlib>

#include "../sim_desktop/sim_fixture.h"
#include "apps_fixture.h"

namespace appstest {
namespace {

using cua::AppError;
namespace apps = cua::apps;

TEST_F(AppsTest, ScreenLockPrefersTheRegistry) {
  using Session = std::map<std::string, p::Value>;
  const std::string key(p::kSessionScreenIsLockedKey);
  struct Case {
    std::optional<p::Value> registry;
    std::optional<Session> session;
    bool locked;
  };
  // A boolean registry value decides alone, even against the session. Another type there, such as
  // "yes" or 1, is passed over and the session is asked. A present session means locked just for a
  // boolean true, so integer 1 or a missing key is unlocked. With neither source the answer is
  // locked.
  const std::vector<Case> cases = {
      {p::Value(true), Session{{key, p::Value(false)}}, true},
      {p::Value(false), Session{{key, p::Value(true)}}, false},
      {std::nullopt, std::nullopt, true},
      {p::Value(std::string("yes")), Session{{key, p::Value(true)}}, true},
      {p::integer_value(1), Session{}, false},
      {std::nullopt, Session{{key, p::integer_value(1)}}, false},
      {std::nullopt, Session{{key, p::Value(false)}}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    desk().console_state.registry = cases[i].registry;
    desk().console_state.session = cases[i].session;
    EXPECT_EQ(apps::session_is_locked(), cases[i].locked) << "case " << i;
  }
}

TEST_F(AppsTest, FrontmostNeedsAPid) {
  desk().ws.frontmost = 90;
  auto app = apps::make_app_info("org.example.a", "A", std::nullopt, true, 90);
  EXPECT_TRUE(apps::app_is_frontmost(app));
  app.pid = 91;
  EXPECT_FALSE(apps::app_is_frontmost(app));
  app.pid = std::nullopt;
  EXPECT_FALSE(apps::app_is_frontmost(app));
  desk().ws.frontmost = std::nullopt;
  app.pid = 90;
  EXPECT_FALSE(apps::app_is_frontmost(app));
}

TEST_F(AppsTest, ReopenUsesTheIdentifierOrTheAbsolutePath) {
  desk().ws.running = {running_app(80, "com.example.App", "Example", std::nullopt),
                       running_app(81, "Example", "Dotless", std::nullopt),
                       running_app(82, "org.example.rel", "Relative", "rel/Relative.app")};
  const auto approved = apps::make_app_info("com.example.App", "Example", std::nullopt, false, std::nullopt);
  const auto reopened = apps::reopen_app(approved, false);
  ASSERT_TRUE(reopened) << reopened.error().display();
  EXPECT_EQ(reopened->pid, 80);
  // The log holds one argument per line and a blank line after each run. It grows across calls, so
  // the activated run below is appended, differing by the absent -g.
  EXPECT_EQ(tool_log("open"), "-g\n-b\ncom.example.App\n\n");

  const auto activated = apps::reopen_app(approved, true);
  ASSERT_TRUE(activated);
  EXPECT_EQ(tool_log("open"), "-g\n-b\ncom.example.App\n\n-b\ncom.example.App\n\n");

  // An id without a dot is not taken as a bundle identifier, and with no path there is nothing
  // left to open.
  EXPECT_EQ(apps::reopen_app(apps::make_app_info("Example", "Dotless", std::nullopt, false, std::nullopt), false),
            std::unexpected(AppError::launch("Dotless has no bundle identifier or launchable path")));
  // The dotted id would do by itself, but a record that has a path is held to it, and a relative
  // one is refused.
  EXPECT_EQ(apps::reopen_app(apps::make_app_info("org.example.rel", "Relative", "rel/Relative.app", false, std::nullopt),
                             false),
            std::unexpected(AppError::launch("Relative has no absolute launchable path")));

  tool_answers("open", "", 1, "  LSOpenURLsWithRole() failed\n");
  EXPECT_EQ(apps::reopen_app(approved, false),
            std::unexpected(AppError::launch("reopen com.example.App: LSOpenURLsWithRole() failed")));
  desk().paths.tools[p::SystemTool::Open] = root() + "/no-such-tool";
  EXPECT_EQ(apps::reopen_app(approved, false),
            std::unexpected(AppError::launch("reopen com.example.App: No such file or directory")));
}

TEST_F(AppsTest, LaunchRefusesWhatCannotBeLaunchedSafely) {
  // X.app is not created, so the refusal by risk has to come before the bundle is looked at.
  const auto forbidden = apps::make_app_info("org.example.x", "Brisq", root() + "/X.app", false, std::nullopt);
  EXPECT_EQ(apps::ensure_app_running(forbidden), std::unexpected(AppError::not_allowed("Brisq")));
  EXPECT_EQ(apps::ensure_app_running(apps::make_app_info("org.example.y", "Y", std::nullopt, false, std::nullopt)),
            std::unexpected(AppError::launch("Y has no launchable bundle path")));
  // A relative path (which the launch tool could read as an option) is not launchable either.
  const auto dashed = bundle("-a/Z.app", "org.example.z");
  const auto saved_cwd = fs::current_path();
  // From this working directory -a/Z.app does exist, as the app_key result confirms, so the
  // refusal is due to the path being relative. The directory is process-wide and has to be put
  // back for later tests.
  fs::current_path(root());
  const auto relative = apps::make_app_info("org.example.z", "Z", "-a/Z.app", false, std::nullopt);
  EXPECT_EQ(apps::app_key(relative), "org.example.z|" + dashed);
  EXPECT_EQ(apps::ensure_app_running(relative), std::unexpected(AppError::launch("Z has no launchable bundle path")));
  fs::current_path(saved_cwd);
  EXPECT_EQ(tool_log("open"), "");
}

// The launch checks against the simulated desktop: real bundle folders, real
// stand-in processes and the simulated launch tool.
class Launch : public simtest::SimDesktop {
 protected:
  void load_scene(const nlohmann::json& scene) {
    load(scene);
    ::setenv("BRISQ_CUA_SIM_DIR", dir().c_str(), 1);  // for the launch tool
    installed_.emplace(backend_);
  }
  // Undoes load_scene in reverse: the installed backend goes first, while the backend_ it was
  // built from still exists.
  void TearDown() override {
    installed_.reset();
    ::unsetenv("BRISQ_CUA_SIM_DIR");
    SimDesktop::TearDown();
  }
  // fs::canonical throws when the path does not exist, so a record must be built before its bundle
  // is deleted.
  std::string bundle_path(const std::string& relative) { return fs::canonical(dir() + "/" + relative).string(); }
  cua::AppInfo approved(const std::string& id, const std::string& name, const std::string& relative) {
    return apps::make_app_info(id, name, bundle_path(relative), false, std::nullopt);
  }

  std::optional<p::ScopedBackend> installed_;
};

// Adds a second bundle with the identifier org.test.editor to the base scene, where
// Applications/Editor.app is already running, so the id alone no longer tells which copy is meant.
// The delay postpones the moment the added copy shows up as running.
nlohmann::json two_copies_scene(int launch_delay_ms = 0) {
  auto scene = simtest::base_scene();
  scene["applications"].push_back({{"bundle_id", "org.test.editor"},
                                   {"name", "Editor"},
                                   {"bundle", "Applications/Copy/Editor.app"},
                                   {"launch_delay_ms", launch_delay_ms}});
  return scene;
}

TEST_F(Launch, RunningApprovedCopyIsReturnedWithoutTheLaunchTool) {
  auto scene = two_copies_scene();
  // If the launch tool were run, it would fail with this text, so success proves the running copy
  // was used.
  scene["faults"] = {{"tools", {{"open", {{"exit_code", 1}, {"stderr", "must not run"}}}}}};
  load_scene(scene);
  const auto app = apps::ensure_app_running(approved("org.test.editor", "Editor", "Applications/Editor.app"));
  ASSERT_TRUE(app) << app.error().display();
  EXPECT_TRUE(app->is_running);
  EXPECT_EQ(app->pid, running("org.test.editor")->pid);
  EXPECT_EQ(app->path, bundle_path("Applications/Editor.app"));
}

TEST_F(Launch, AnotherCopyDoesNotCountAndTheApprovedOneIsLaunched) {
  load_scene(two_copies_scene());
  const auto copy = approved("org.test.editor", "Editor", "Applications/Copy/Editor.app");
  const auto app = apps::ensure_app_running(copy);
  ASSERT_TRUE(app) << app.error().display();
  // The key joins id and canonical path, so equality shows that the copy in Applications/Copy was
  // returned and not the one already running.
  EXPECT_EQ(apps::app_key(*app), apps::app_key(copy));
  ASSERT_TRUE(app->pid);
  EXPECT_EQ(desk().workspace().running_applications_with_bundle_identifier("org.test.editor").size(), 2u);
  EXPECT_FALSE(apps::app_is_frontmost(*app));  // launched in the background
}

TEST_F(Launch, ChangedOrDeletedBundlesAreRefused) {
  auto scene = two_copies_scene();
  load_scene(scene);
  // The bundle exists, but its identifier is not the org.test.replaced of the record, as if
  // another application had taken its place after approval.
  EXPECT_EQ(apps::ensure_app_running(approved("org.test.replaced", "Idle", "Applications/Utilities/Idle.app")),
            std::unexpected(AppError::launch("approved application identity changed; resolve and authorize again")));
  auto gone = approved("org.test.editor", "Editor", "Applications/Copy/Editor.app");
  fs::remove_all(*gone.path);
  EXPECT_EQ(apps::ensure_app_running(gone),
            std::unexpected(
                AppError::launch("approved application bundle is no longer valid; resolve and authorize again")));
}

TEST_F(Launch, LaunchToolFailureCarriesItsMessage) {
  auto scene = two_copies_scene();
  scene["faults"] = {{"tools", {{"open", {{"exit_code", 1}, {"stderr", " cannot open \n"}}}}}};
  load_scene(scene);
  const auto copy = approved("org.test.editor", "Editor", "Applications/Copy/Editor.app");
  EXPECT_EQ(apps::ensure_app_running(copy),
            std::unexpected(AppError::launch("open " + *copy.path + ": cannot open")));
}

TEST_F(Launch, SlowApplicationTimesOutAndIsFoundLater) {
  load_scene(two_copies_scene(/*launch_delay_ms=*/7000));
  const auto copy = approved("org.test.editor", "Editor", "Applications/Copy/Editor.app");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(apps::ensure_app_running(copy),
            std::unexpected(AppError::launch("Editor did not expose a running application within 4 seconds")));
  // The bound is looser than the 4 seconds in the message, leaving room for coarse timing while
  // still catching a call that gives up at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // The launch was not cancelled: once it shows up, the next call finds it.
  ASSERT_TRUE(simtest::eventually(
      [&] { return desk().workspace().running_applications_with_bundle_identifier("org.test.editor").size() == 2; },
      std::chrono::seconds(30)));
  const auto app = apps::ensure_app_running(copy);
  ASSERT_TRUE(app) << app.error().display();
  EXPECT_EQ(apps::app_key(*app), apps::app_key(copy));
}

// A heavy application takes longer than the usual wait to show its first window.
TEST_F(Launch, TheWaitForALaunchIsTheCallersAndItsMessageSaysHowLong) {
  load_scene(two_copies_scene(/*launch_delay_ms=*/7000));
  const auto copy = approved("org.test.editor", "Editor", "Applications/Copy/Editor.app");
  EXPECT_EQ(apps::ensure_app_running(copy, std::chrono::seconds(2)),
            std::unexpected(AppError::launch("Editor did not expose a running application within 2 seconds")));
  // The first call used up 2 of the 7 seconds, so about 5 are still to go at the least. That is
  // beyond the default 4, and the longer limit is what lets this call succeed.
  const auto app = apps::ensure_app_running(copy, apps::kHeavyLaunchWaitLimit);
  ASSERT_TRUE(app) << app.error().display();
  EXPECT_EQ(apps::app_key(*app), apps::app_key(copy));
}

}  // namespace
}  // namespace appstest
