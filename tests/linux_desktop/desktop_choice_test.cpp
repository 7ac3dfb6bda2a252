// The per-user desktop choice: its file, and the brisq-cua-desktop command.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "desktop_choice/desktop_choice.h"
#include "process.h"

namespace {

using desktop_choice::Kind;

// Follows the desktop choice from its text form to the command that edits it. Text is parsed into
// a kind and its connection settings, formatted back, and refused with an exact message when it is
// broken. The file tests then store a choice under a temporary home, and the last one runs the
// built command against such a home. Nothing is read from or written to the real user's settings.
TEST(DesktopChoice, ParsesSettings) {
  const auto simulated = desktop_choice::parse_choice("desktop=simulated\n");
  ASSERT_TRUE(simulated);
  EXPECT_EQ(simulated->kind, Kind::Simulated);

  const auto x11 = desktop_choice::parse_choice(
      "# chosen by brisq-cua-desktop\ndesktop=x11\ndisplay=:7\nsession_bus=unix:path=/tmp/b\nxauthority=/h/.Xauthority\n");
  ASSERT_TRUE(x11);
  EXPECT_EQ(x11->kind, Kind::X11);
  EXPECT_EQ(x11->settings.display, ":7");
  // The value contains an equals sign itself, so a line must be split at its first one: the key is
  // session_bus and the rest is the value.
  EXPECT_EQ(x11->settings.session_bus, "unix:path=/tmp/b");
  EXPECT_EQ(x11->settings.xauthority, "/h/.Xauthority");
  EXPECT_EQ(desktop_choice::parse_choice(desktop_choice::format_choice(*x11))->settings.session_bus, x11->settings.session_bus);

  const auto gnome = desktop_choice::parse_choice("desktop=gnome\ndisplay=/run/user/1000/wayland-0\nsession_bus=unix:path=/b\n");
  ASSERT_TRUE(gnome);
  EXPECT_EQ(gnome->kind, Kind::Gnome);
  EXPECT_EQ(gnome->settings.session, linux_desktop::Session::GnomeWayland);
  // Formatting gives back the same text, in the same key order, and writes no xauthority line when
  // none was set.
  EXPECT_EQ(desktop_choice::format_choice(*gnome), "desktop=gnome\ndisplay=/run/user/1000/wayland-0\nsession_bus=unix:path=/b\n");
}

TEST(DesktopChoice, RefusesBrokenSettings) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "desktop settings name no desktop"},
      {"display=:1\n", "desktop settings name no desktop"},
      {"desktop=wayland\n", "desktop settings line 1: unknown desktop \"wayland\""},
      {"desktop=x11\n", "desktop settings name no X display"},
      {"desktop=x11\ncolour=blue\n", "desktop settings line 2: unknown key \"colour\""},
      {"desktop=gnome\nsession_bus=unix:path=/b\n", "desktop settings name no Wayland display"},
      {"desktop=gnome\ndisplay=/r/wayland-0\n", "desktop settings name no session bus for GNOME Shell"},
      {"desktop=gnome\ndisplay=/r/w\nsession_bus=unix:path=/b\nxauthority=/x\n",
       "a GNOME Wayland session takes no X authority file"},
      {"desktop x11\n", "desktop settings line 1: expected key=value"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    const auto parsed = desktop_choice::parse_choice(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), message);
  }
}

TEST(DesktopChoice, StoredForTheUserOnly) {
  testlib::TempDir home;
  // A home without a settings file is not an error and reads as the simulated desktop.
  const auto missing = desktop_choice::read_choice(home.path());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind, Kind::Simulated);

  desktop_choice::Choice choice{Kind::X11, {":3", std::nullopt, std::nullopt}};
  ASSERT_TRUE(desktop_choice::write_choice(home.path(), choice));
  const auto read = desktop_choice::read_choice(home.path());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->kind, Kind::X11);
  EXPECT_EQ(read->settings.display, ":3");
  struct stat st{};
  ASSERT_EQ(stat(desktop_choice::settings_path(home.path()).c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner and nothing for group
  // or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DesktopChoice, CommandWritesAndShowsTheChoice) {
  testlib::TempDir home;
  testlib::RunOptions options;
  // HOME sends the settings file to the temporary folder. DISPLAY is left out on purpose, since
  // the bare "use x11" case must find none.
  options.env = std::map<std::string, std::string>{{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}};
  const auto tool = testlib::bin("brisq-cua-desktop");

  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string shown;  // what `show` prints afterwards
  };
  // The cases run in order on one home, so each builds on the one before. The three refused with
  // exit code 2 must still show what the first one stored, and moving them would change the
  // expected text.
  const Case cases[] = {
      {{"use", "x11", "--display", ":9", "--session-bus", "unix:path=/tmp/s"}, 0,
       "desktop=x11\ndisplay=:9\nsession_bus=unix:path=/tmp/s\n"},
      {{"use", "x11"}, 2, "desktop=x11\ndisplay=:9\nsession_bus=unix:path=/tmp/s\n"},  // no DISPLAY: refused, kept
      {{"use", "x11", "--display"}, 2, "desktop=x11\ndisplay=:9\nsession_bus=unix:path=/tmp/s\n"},
      {{"use", "mir"}, 2, "desktop=x11\ndisplay=:9\nsession_bus=unix:path=/tmp/s\n"},
      {{"use", "simulated"}, 0, "desktop=simulated\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(testlib::run(tool, c.args, options).exit_code, c.exit_code);
    // A separate run of the command reads the choice back, so the text must have come through the
    // file.
    const auto shown = testlib::run(tool, {"show"}, options);
    EXPECT_EQ(shown.exit_code, 0);
    EXPECT_EQ(shown.out, c.shown);
  }
}

}  // namespace
