/*
 * Checks how scene files become a desktop on disk, and how the command-line tool and the backend
 * in this process share it. A rejected scene must name the faulty place and leave no state file,
 * while an accepted one gives application bundles as real folders and running applications as real
 * processes. Most tests change the desktop from one side and observe it from the other. The last
 * ones damage or remove the stored state, to show that it is neither guessed nor silently rebuilt.
 */
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "sim_fixture.h"

namespace simtest {
namespace {

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores. The message only has to occur somewhere in the error output.
struct BadScene {
  const char* name;
  const char* text;
  const char* message;
};

class SceneErrors : public SimDesktop, public ::testing::WithParamInterface<BadScene> {};

TEST_P(SceneErrors, InitNamesTheProblemAndKeepsNothingHalfDone) {
  const std::string file = tmp_.path() + "/bad.json";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the tool reads it.
  std::ofstream(file) << GetParam().text;
  const auto r = sim({"init", file});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
  // A state file left by a failed init would be taken for a valid desktop by the next command.
  EXPECT_FALSE(std::filesystem::exists(dir() + "/state.json"));
}

// Messages give the path to the faulty value, with indexes from 0. 1e999 is valid by JSON's
// grammar but too large for a double, so it counts as invalid JSON. 1e300 does fit a double and is
// caught later by the limit on days. The duplicate window numbers sit in two different
// applications, so numbers must be unique across the whole scene.
INSTANTIATE_TEST_SUITE_P(
    Scenes, SceneErrors,
    ::testing::Values(
        BadScene{"not_json", "{", "not valid JSON"},
        BadScene{"huge_number", R"({"format":1e999})", "not valid JSON"},
        BadScene{"no_display", R"({"format":1})", "displays: at least one display is required"},
        BadScene{"bad_frame", R"({"displays":[{"id":1,"frame":[0,0,10]}]})",
                 "displays[0].frame: expected four numbers [x, y, width, height]"},
        BadScene{"unknown_key", R"({"displays":[{"id":1,"frame":[0,0,10,10]}],"colour":1})",
                 "colour: unknown key"},
        BadScene{"node_without_role",
                 R"({"displays":[{"id":1,"frame":[0,0,10,10]}],"applications":[{"name":"A",
                    "windows":[{"number":3,"frame":[0,0,5,5],"children":[{"title":"x"}]}]}]})",
                 "applications[0].windows[0].children[0].role: missing"},
        BadScene{"duplicate_window",
                 R"({"displays":[{"id":1,"frame":[0,0,10,10]}],"applications":[
                    {"name":"A","windows":[{"number":3,"frame":[0,0,5,5]}]},
                    {"name":"B","windows":[{"number":3,"frame":[0,0,5,5]}]}]})",
                 "window number 3 is used twice"},
        BadScene{"date_out_of_range",
                 R"({"displays":[{"id":1,"frame":[0,0,10,10]}],"applications":[{"name":"A",
                    "last_used":{"days_ago":1e300}}]})",
                 "applications[0].last_used.days_ago: expected at most a million days"},
        BadScene{"bad_fault",
                 R"({"displays":[{"id":1,"frame":[0,0,10,10]}],"faults":{"tools":{"ls":{}}}})",
                 "faults.tools.ls: unknown tool"}),
    [](const ::testing::TestParamInfo<BadScene>& p) { return std::string(p.param.name); });

// No init runs here: "show" alone must create the default desktop. With the directory variable
// unset, the tool falls back to a folder below HOME, which points into the test's temporary
// folder.
TEST_F(SimDesktop, DefaultSceneIsCreatedOnFirstUseFromHomeAlone) {
  testlib::RunOptions options;
  options.unset_env = {"BRISQ_CUA_SIM_DIR"};
  options.extra_env = {{"HOME", tmp_.path()}};
  const auto r = testlib::run(testlib::bin("brisq-cua-sim"), {"show"}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("CUA Synthetic Fixture (org.brisq.cua.fixture) running"), std::string::npos);
  const std::string state = tmp_.path() + "/.brisq-cua-sim";
  // A second reader of the same folder, separate from the fixture's own backend, which uses dir().
  auto backend = sim::make_backend(state);
  const auto info = backend->bundles().open_bundle(state + "/System/Applications/TextEdit.app");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->identifier, "com.apple.TextEdit");
  EXPECT_EQ(backend->system().folder(p::SystemFolder::SystemUtilities),
            state + "/System/Applications/Utilities");
  const auto apps = backend->workspace().running_applications();
  EXPECT_GE(apps.size(), 5u);
  // A result of 0 means the process exists, so the listed applications are not just entries in a
  // file.
  for (const auto& a : apps) EXPECT_EQ(backend->workspace().probe_process(a.pid), 0) << *a.localized_name;
  // Needs the same options, since they alone tell the tool which desktop to shut down.
  testlib::run(testlib::bin("brisq-cua-sim"), {"shutdown"}, options);
}

TEST_F(SimDesktop, BundlesAreRealFoldersWithInfoPlists) {
  json scene = base_scene();
  scene["applications"][1]["info"] = {{"CFBundleDisplayName", "Idle Display"}};
  // Stores Idle's property list in binary form, so the checks on Idle cover that reader while
  // Editor's cover the default form.
  scene["applications"][1]["binary_plist"] = true;
  scene["applications"].push_back({{"name", "NoId"}, {"bundle", "Applications/NoId.app"}});
  scene["links"] = {{{"path", "Applications/Alias.app"}, {"target", "Applications/Editor.app"}}};
  load(scene);
  auto& b = desk().bundles();
  const auto idle = b.open_bundle(dir() + "/Applications/Utilities/Idle.app");
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->identifier, "org.test.idle");
  EXPECT_EQ(idle->strings.at("CFBundleDisplayName"), "Idle Display");
  // A bundle without an identifier still opens and merely has none. A missing bundle, checked
  // last, does not open at all.
  EXPECT_FALSE(b.open_bundle(dir() + "/Applications/NoId.app")->identifier.has_value());
  // The alias opens like its target, and both paths resolve to one folder.
  EXPECT_EQ(b.open_bundle(dir() + "/Applications/Alias.app")->identifier, "org.test.editor");
  EXPECT_EQ(std::filesystem::canonical(dir() + "/Applications/Alias.app"),
            std::filesystem::canonical(dir() + "/Applications/Editor.app"));
  EXPECT_FALSE(b.open_bundle(dir() + "/Applications/Missing.app").has_value());
}

// A binary property list may hold a NUL inside a UTF-16 string or key; the
// reader once aborted the process on either. A value is kept whole; an entry
// whose key holds a NUL is left out, as no bundle key is one.
TEST_F(SimDesktop, InfoPlistNulCharactersAreReadSafely) {
  load(base_scene());
  struct Case {
    const char* name;
    std::string plist;
    std::map<std::string, std::string> strings;
  };
  // The lengths are passed explicitly because the data contains zero bytes, at which a plain
  // string literal would be cut off. The expected value in the first case takes 6 bytes: two for
  // the accented letter, then r, g, the NUL and x. In the second case only the entry with the
  // ordinary key remains.
  const std::vector<Case> cases = {
      {"NUL in a value",  // {"CFBundleIdentifier": "\u00f6rg\0x"}
       std::string("bplist00\xd1\x01\x02\x5f\x10\x12" "CFBundleIdentifier" "\x65\x00\xf6\x00r\x00g\x00\x00\x00x"
                   "\x08\x0b\x20\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x03"
                   "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x2b",
                   78),
       {{"CFBundleIdentifier", std::string("\xc3\xb6rg\0x", 6)}}},
      {"NUL in a key",  // {"CFBundleIdentifier": "a", "\u00f6\0k": "v"}
       std::string("bplist00\xd2\x01\x02\x03\x04\x5f\x10\x12" "CFBundleIdentifier"
                   "\x63\x00\xf6\x00\x00\x00\x6b\x51\x61\x51\x76\x08\x0d\x22\x29\x2b\x00\x00\x00\x00\x00"
                   "\x00\x01\x01\x00\x00\x00\x00\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                   "\x00\x00\x00\x00\x00\x00\x2d",
                   82),
       {{"CFBundleIdentifier", "a"}}},
  };
  const std::string bundle = dir() + "/Applications/Nul.app";
  // This bundle is not in the scene; it is opened by its path alone.
  std::filesystem::create_directories(bundle + "/Contents");
  for (const auto& c : cases) {
    // Replaces the file completely in each round. The path stays the same, so the second case also
    // shows that the first answer is not reused.
    std::ofstream(bundle + "/Contents/Info.plist", std::ios::binary | std::ios::trunc) << c.plist;
    const auto info = desk().bundles().open_bundle(bundle);
    ASSERT_TRUE(info) << c.name;
    // Compares the whole map, so an entry that should have been left out would be noticed.
    EXPECT_EQ(info->strings, c.strings) << c.name;
    EXPECT_EQ(info->identifier, c.strings.at("CFBundleIdentifier")) << c.name;
  }
}

TEST_F(SimDesktop, TwoProcessesSeeOneDesktop) {
  load(base_scene());
  // Taken before the tool runs. The same object must report the later changes, so nothing may be
  // remembered from its first answers.
  auto& ws = desk().workspace();
  ASSERT_TRUE(running("org.test.editor"));
  EXPECT_FALSE(running("org.test.idle"));

  ASSERT_EQ(sim({"launch", "Idle"}).exit_code, 0);
  const auto idle = running("org.test.idle");
  ASSERT_TRUE(idle);
  EXPECT_EQ(ws.probe_process(idle->pid), 0);
  // Launching also brings the application to the front.
  EXPECT_EQ(ws.frontmost_application_pid(), idle->pid);

  // Launched by name but quit by bundle id: the tool accepts both.
  ASSERT_EQ(sim({"quit", "org.test.idle"}).exit_code, 0);
  EXPECT_FALSE(running("org.test.idle"));
  // Signal 0 delivers nothing and only tests whether the process exists. It may need a moment to
  // end, hence the polling.
  EXPECT_TRUE(eventually([&] { return ::kill(idle->pid, 0) != 0; }));
  // Editor still runs but does not move up, so having no front application is a state callers must
  // handle.
  EXPECT_FALSE(ws.frontmost_application_pid().has_value());

  // Writes from this process reach the tools.
  desk().pasteboard().write({p::PasteboardItem{{"public.utf8-plain-text"}, {{"public.utf8-plain-text", {'h', 'i'}}}}});
  EXPECT_NE(sim({"clipboard", "show"}).out.find("public.utf8-plain-text: hi"), std::string::npos);
}

TEST_F(SimDesktop, WorkspaceReportsWhatTheSceneSays) {
  json scene = base_scene();
  scene["applications"][1]["running"] = true;
  // An application can be listed as running and still be marked terminated, so callers have to
  // look at the flag.
  scene["applications"][1]["terminated"] = true;
  scene["applications"][1]["activation_policy"] = 1;
  // Has neither a bundle nor an id. Both must be reported as absent, not as empty strings.
  scene["applications"].push_back({{"name", "Loose"}, {"running", true}});
  load(scene);
  const auto idle = running("org.test.idle");
  ASSERT_TRUE(idle);
  EXPECT_TRUE(idle->terminated);
  EXPECT_EQ(idle->activation_policy, p::activation::kAccessory);
  EXPECT_EQ(idle->bundle_url_path, dir() + "/Applications/Utilities/Idle.app");
  const auto all = desk().workspace().running_applications();
  // The list follows the scene's order, which makes the added application number 2, counted from
  // 0.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_FALSE(all[2].bundle_identifier.has_value());
  EXPECT_FALSE(all[2].bundle_url_path.has_value());
  auto& ws = desk().workspace();
  // Upper or lower case does not matter, either for the bundle id here or for the name "idle"
  // below.
  EXPECT_EQ(ws.application_paths_for_bundle_identifier("ORG.TEST.EDITOR"),
            std::vector<std::string>{dir() + "/Applications/Editor.app"});
  EXPECT_EQ(ws.full_path_for_application("idle"), dir() + "/Applications/Utilities/Idle.app");
  EXPECT_FALSE(ws.full_path_for_application("Nothing").has_value());
}

TEST_F(SimDesktop, CommandLineRejectsUnknownNames) {
  load(base_scene());
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* message;
  };
  // Exit code 2 stands for a command that is unknown or has the wrong number of arguments. Code 1
  // means the command was understood but does not fit this desktop or has a bad value.
  const Case cases[] = {
      {{"launch", "Nothing"}, 1, "no application named \"Nothing\""},
      {{"move", "99", "1", "2"}, 1, "no window \"99\""},
      {{"move", "Doc", "x", "2"}, 1, "not a number: x"},
      {{"front", "Idle"}, 1, "Idle is not running"},
      {{"frobnicate"}, 2, "unknown command \"frobnicate\""},
      {{"quit"}, 2, "wrong number of arguments for quit"},
      {{"fixture-marker", "BRISQ_X"}, 1, "no synthetic fixture"},
  };
  for (const auto& c : cases) {
    const auto r = sim(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0];
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST_F(SimDesktop, MoveAndLockAreSeenByTheBackend) {
  load(base_scene());
  // The window is addressed by its title. It is found again below by its number, 11, which does
  // not depend on the title.
  ASSERT_EQ(sim({"move", "Doc", "130", "60"}).exit_code, 0);
  const auto list = desk().windows().copy_window_info(p::window_list::kOptionAll, 0);
  ASSERT_TRUE(list);
  // Without this flag the test would pass if the window were missing from the list, as the checks
  // in the loop would not run.
  bool found = false;
  for (const auto& w : *list) {
    if (w.number == 11.0) {
      found = true;
      EXPECT_EQ(w.bounds->x, 130.0);
      EXPECT_EQ(w.bounds->y, 60.0);
    }
  }
  EXPECT_TRUE(found);
  // The lock can be read in two places: the registry property is checked while locked, the session
  // dictionary after unlocking.
  ASSERT_EQ(sim({"lock"}).exit_code, 0);
  EXPECT_EQ(desk().console().registry_property(p::kRegistryRootPath, p::kConsoleLockedProperty),
            p::Value(true));
  ASSERT_EQ(sim({"unlock"}).exit_code, 0);
  const auto session = desk().console().session_dictionary();
  ASSERT_TRUE(session);
  // After unlocking, the key is present with the value false; at() would throw if it were missing.
  EXPECT_EQ(session->at(std::string(p::kSessionScreenIsLockedKey)), p::Value(false));
}

}  // namespace
}  // namespace simtest

namespace simtest {
namespace {

TEST_F(SimDesktop, DamagedStateIsReportedNotGuessed) {
  load(base_scene());
  // Valid JSON of the wrong shape, so it passes the parser and must be caught by the check of the
  // contents.
  std::ofstream(dir() + "/state.json") << "{\"displays\": 3}";
  // The tool names the file and the key and fails, whereas the backend below has no error to
  // return and answers with nothing.
  const auto r = sim({"show"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("state.json: displays: expected an array"), std::string::npos) << r.err;
  // The backend answers like a desktop with nothing on it.
  EXPECT_TRUE(desk().workspace().running_applications().empty());
  EXPECT_FALSE(desk().console().session_dictionary().has_value());
  // A fresh init repairs it.
  load(base_scene());
  EXPECT_TRUE(running("org.test.editor"));
}

}  // namespace
}  // namespace simtest

namespace simtest {
namespace {

TEST_F(SimDesktop, RemovedStateIsNotRecreatedBehindTheTestsBack) {
  load(base_scene());
  // Read before the folder goes, because afterwards the desktop can no longer tell which process
  // belonged to Editor.
  const auto pid = running("org.test.editor")->pid;
  std::filesystem::remove_all(dir());
  EXPECT_TRUE(desk().workspace().running_applications().empty());
  // Asked after a read on purpose: the read must not bring the folder back.
  EXPECT_FALSE(std::filesystem::exists(dir()));
  // Its application process ends by itself.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
  backend_.reset();  // nothing left to shut down
}

}  // namespace
}  // namespace simtest
