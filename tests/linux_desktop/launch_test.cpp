// An observation of an application that is not running launches it through the
// desktop's launch tool and observes it once it is up.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop_session.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;

TEST(Launch, ObservingCalculatorFromNothingRunningLaunchesAndObservesIt) {
  // The session is given no program to start, so a Calculator that shows up can only come from the
  // observation.
  testlib::DesktopSession session({{}, 1024, 768});
  const auto o = session.user_options(120s);
  const auto chosen = session.choose_x11(o);
  ASSERT_EQ(chosen.exit_code, 0) << chosen.err;
  const auto r = testlib::run(testlib::bin("brisq-cua-client"), {"observe-text", "org.gnome.Calculator"}, o);
  // Checked apart from the exit code, so that a launch that hangs is told from one that fails.
  EXPECT_FALSE(r.timed_out);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Calculator"), std::string::npos) << r.out;
}

// Installed applications are listed beside the running ones, by their entries'
// names, the ones a menu hides left out; one is resolved by its name and started.
TEST(Launch, InstalledApplicationsAreListedAndOneIsStartedByName) {
  testlib::DesktopSession session({{}, 1024, 768});
  const std::string user_entries = session.home() + "/.local/share/applications";
  std::filesystem::create_directories(user_entries);
  // The stream is a temporary, closed at the end of the statement, so the entry is complete on
  // disk before the client lists anything.
  std::ofstream(user_entries + "/org.brisq.Hidden.desktop")
      << "[Desktop Entry]\nType=Application\nName=Hidden Tool\nExec=true\nNoDisplay=true\n";
  // A TryExec program that cannot be found marks the entry as not installed, so it must be left
  // out although nothing hides it.
  std::ofstream(user_entries + "/org.brisq.Missing.desktop")
      << "[Desktop Entry]\nType=Application\nName=Missing Tool\nExec=nothing\nTryExec=no-such-program\n";
  const auto o = session.user_options(120s);
  ASSERT_EQ(session.choose_x11(o).exit_code, 0);

  const auto listed = testlib::run(testlib::bin("brisq-cua-client"), {"list-apps"}, o);
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const auto apps = nlohmann::json::parse(listed.out);
  // Returns a pointer into the parsed list, valid as long as that list lives, or null when no
  // entry has the id.
  auto find = [&](std::string_view id) -> const nlohmann::json* {
    for (const auto& app : apps) {
      if (app.at("id") == id) return &app;
    }
    return nullptr;
  };
  const auto* mousepad = find("org.xfce.mousepad");
  ASSERT_NE(mousepad, nullptr) << listed.out;
  EXPECT_EQ(mousepad->at("display_name"), "Mousepad");
  // Not running yet: this is what makes the later observation a launch rather than a look at an
  // open window.
  EXPECT_EQ(mousepad->at("is_running"), false);
  EXPECT_EQ(mousepad->at("path"), "/usr/share/applications/org.xfce.mousepad.desktop");
  EXPECT_EQ(find("org.brisq.Hidden"), nullptr);
  EXPECT_EQ(find("org.brisq.Missing"), nullptr);

  // Asked for by display name, where the Calculator test uses the id.
  const auto observed = testlib::run(testlib::bin("brisq-cua-client"), {"observe-text", "Mousepad"}, o);
  ASSERT_EQ(observed.exit_code, 0) << observed.err;
  EXPECT_NE(observed.out.find("text entry area"), std::string::npos) << observed.out;
  const auto again = nlohmann::json::parse(testlib::run(testlib::bin("brisq-cua-client"), {"list-apps"}, o).out);
  // Counted rather than searched for, so two running entries for the one application fail just as
  // none does.
  const auto running = std::ranges::count_if(again, [](const nlohmann::json& app) {
    return app.at("id") == "org.xfce.mousepad" && app.at("is_running") == true;
  });
  EXPECT_EQ(running, 1);
}

}  // namespace
