/*
 * Runs the simulated system tools and the simulator's own command as separate processes, then
 * checks exit codes, messages, written files and the effect on the desktop. A tool's path comes
 * from the backend, so a scene must be loaded before any tool is run. The child process finds the
 * same desktop through an environment variable, which is why an app launched by a tool shows up in
 * later backend queries. Delays and failures are set in the scene under "faults", keyed by tool
 * name, and take effect when that scene is loaded.
 */
#include <filesystem>
#include <fstream>
#include <iterator>

#include "sim_fixture.h"

namespace simtest {
namespace {

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string, so
// callers check the size before they look inside.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Reads four bytes, highest first: 00 00 03 20 gives 0x320, which is 800. Each char goes through
// unsigned char first, since a negative char would otherwise spread its sign bits over the higher
// bytes. The caller makes sure that at + 3 is inside the string.
std::uint32_t be32(const std::string& s, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

class Tools : public SimDesktop {
 protected:
  std::string tool_path(p::SystemTool t) { return desk().system().tool(t); }
  testlib::RunResult run_tool(p::SystemTool t, const std::vector<std::string>& args) {
    testlib::RunOptions options;
    options.extra_env = {{"BRISQ_CUA_SIM_DIR", dir()}};
    options.timeout = std::chrono::milliseconds(20000);
    return testlib::run(tool_path(t), args, options);
  }
  std::string idle_path() { return dir() + "/Applications/Utilities/Idle.app"; }
};

TEST_F(Tools, OpenLaunchesInTheBackgroundAndReopens) {
  json scene = base_scene();
  // The window stays out of the list after the first launch, so the count can tell a launch (0)
  // from a reopen (1).
  scene["applications"][1]["windows"][0]["hidden_until_reopen"] = true;
  load(scene);
  const auto front = desk().workspace().frontmost_application_pid();
  auto r = run_tool(p::SystemTool::Open, {"-g", idle_path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto idle = running("org.test.idle");
  ASSERT_TRUE(idle);
  EXPECT_EQ(desk().workspace().frontmost_application_pid(), front);
  auto windows = [&] {
    // The list is fetched anew on every call, so the same lambda serves before and after the
    // reopen. Window records hold the owner's pid as a double, hence the cast.
    auto list = desk().windows().copy_window_info(p::window_list::kOptionAll, 0);
    return std::count_if(list->begin(), list->end(), [&](const p::WindowRecord& w) {
      return w.owner_pid == static_cast<double>(idle->pid);
    });
  };
  EXPECT_EQ(windows(), 0);
  // A second open of a running app is a reopen: its window appears; -b works too.
  r = run_tool(p::SystemTool::Open, {"-g", "-b", "org.test.idle"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // An unchanged pid shows that the second open reached the running process and did not start
  // another.
  EXPECT_EQ(running("org.test.idle")->pid, idle->pid);
  EXPECT_EQ(windows(), 1);
  // Without -g the app comes to the front.
  ASSERT_EQ(run_tool(p::SystemTool::Open, {idle_path()}).exit_code, 0);
  EXPECT_EQ(desk().workspace().frontmost_application_pid(), idle->pid);
}

TEST_F(Tools, OpenFailuresExitNonZeroWithAMessage) {
  load(base_scene());
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // The rows cover a missing path, an unknown bundle identifier, a path outside the desktop's
  // folder and an unknown option. Messages are matched as substrings because the tool may print
  // more around them.
  const Case cases[] = {
      {{"-g", "/no/such/Thing.app"}, "The file /no/such/Thing.app does not exist."},
      {{"-g", "-b", "org.nobody"}, "Unable to find application with bundle identifier org.nobody."},
      {{"-g", "/tmp"}, "is not part of the simulated desktop"},
      {{"-x"}, "usage: open"},
  };
  for (const auto& c : cases) {
    const auto r = run_tool(p::SystemTool::Open, c.args);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST_F(Tools, LaunchDelayAndToolFaults) {
  json scene = base_scene();
  // The tool returns before the app counts as running, so the check right after it must find
  // nothing. The polling that follows has 3000 ms by default, well above the 600 ms delay.
  scene["applications"][1]["launch_delay_ms"] = 600;
  scene["faults"] = {{"tools", {{"mdls", {{"exit_code", 3}, {"stderr", "mds is not running"}}}}}};
  load(scene);
  ASSERT_EQ(run_tool(p::SystemTool::Open, {"-g", idle_path()}).exit_code, 0);
  EXPECT_FALSE(running("org.test.idle"));
  EXPECT_TRUE(eventually([&] { return running("org.test.idle").has_value(); }));
  const auto r = run_tool(p::SystemTool::Mdls, {"-plist", "-", "-name", "kMDItemPath", idle_path()});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err, "mds is not running\n");
}

TEST_F(Tools, MdlsPrintsUsageDataAsAPropertyList) {
  load(base_scene());
  const std::string editor = dir() + "/Applications/Editor.app";
  // Two paths are passed, so the output is an array with one dictionary per path. That nesting
  // explains the two tabs before each value below, and the use count of 7 comes from the base
  // scene.
  const auto r = run_tool(p::SystemTool::Mdls, {"-plist", "-", "-name", "kMDItemLastUsedDate_Ranking", "-name",
                                                "kMDItemUseCount", "-name", "kMDItemPath", editor, dir()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("<array>"), std::string::npos);
  EXPECT_NE(r.out.find("<key>kMDItemUseCount</key>\n\t\t<integer>7</integer>"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("<key>kMDItemLastUsedDate_Ranking</key>\n\t\t<date>"), std::string::npos);
  EXPECT_NE(r.out.find("<string>" + dir() + "</string>"), std::string::npos);
  const auto missing = run_tool(p::SystemTool::Mdls, {"-plist", "-", "-name", "kMDItemPath", "/no/such"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("could not find /no/such"), std::string::npos);
}

TEST_F(Tools, ScreencaptureWritesTheWindowAtItsDisplayScale) {
  load(base_scene());
  const std::string out = tmp_.path() + "/w.png";
  auto r = run_tool(p::SystemTool::Screencapture, {"-x", "-o", "-r", "-t", "png", "-l11", out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string png = read_file(out);
  // The PNG signature takes 8 bytes and the header chunk's length and type another 8, so width is
  // at offset 16 and height at 20. Both are readable only if the file has at least 24 bytes.
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(be32(png, 16), 800u);  // 400 points on the 2x display
  EXPECT_EQ(be32(png, 20), 600u);
  // Window 21 belongs to the app that is not running, so there is nothing to capture.
  r = run_tool(p::SystemTool::Screencapture, {"-x", "-o", "-r", "-t", "png", "-l21", out});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "could not create image from window\n");
}

TEST_F(Tools, ScreencaptureFaults) {
  struct Case {
    json fault;
    int exit_code;
    std::size_t file_size;
  };
  // The first two rows report success although the file is unusable, so an exit code of 0 does not
  // prove there is a picture. 23 bytes is one short of what is needed to read a PNG's width and
  // height.
  const Case cases[] = {
      {{{"output", "empty"}}, 0, 0},
      {{{"output", "short"}}, 0, 23},
      {{{"exit_code", 1}, {"stderr", "capture denied"}}, 1, 0},
  };
  for (const auto& c : cases) {
    json scene = base_scene();
    scene["faults"] = {{"tools", {{"screencapture", c.fault}}}};
    load(scene);
    const std::string out = tmp_.path() + "/f.png";
    // All rows use the same path, so a file left by the previous row would be measured in a row
    // that writes none.
    std::filesystem::remove(out);
    const auto r = run_tool(p::SystemTool::Screencapture, {"-x", "-o", "-r", "-t", "png", "-l11", out});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.fault.dump();
    std::error_code ec;
    EXPECT_EQ(std::filesystem::exists(out) ? std::filesystem::file_size(out) : 0, c.file_size) << c.fault.dump();
    sim({"shutdown"});
  }
}

TEST_F(Tools, SlowToolIsReallySlow) {
  json scene = base_scene();
  scene["faults"] = {{"tools", {{"open", {{"delay_ms", 700}}}}}};
  load(scene);
  // The clock starts after loading, so the time spent on setting up the desktop cannot count
  // towards the 700 ms.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_tool(p::SystemTool::Open, {"-g", idle_path()}).exit_code, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
}

TEST_F(Tools, ScreenshotCommandWritesAPng) {
  load(base_scene());
  const std::string out = tmp_.path() + "/shot.png";
  const auto r = sim({"screenshot", "Editor", out});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The editor's window is 400 by 300 points on a display of scale 2, which gives 800x600.
  EXPECT_EQ(r.out, out + ": 800x600 pixels\n");
  EXPECT_EQ(sim({"screenshot", "Idle", out}).err, "brisq-cua-sim: Idle is not running\n");
}

}  // namespace
}  // namespace simtest
