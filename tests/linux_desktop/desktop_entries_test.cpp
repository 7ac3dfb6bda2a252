// Desktop entries as the bundles of this desktop, and which one a window belongs to.
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "desktop_entries.h"
#include "process.h"

namespace {

// Writes small desktop entry files into temporary folders and checks how they are read, watched,
// matched to windows and filtered for menus. The fixture fills one folder and reads it once into a
// list that the matching test uses, while the watching test changes the folder and asks again. The
// menu rules are first tried on entries built in memory, then on two folders where the earlier one
// takes precedence. Each test has its own folders, so entries installed on the machine play no
// part.
void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class DesktopEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    // The translated name and the action's own Name and Exec are there to be ignored: a reader
    // that let later lines win would report New Window.
    write(dir_.path() + "/org.example.Editor.desktop",
          "[Desktop Entry]\nType=Application\nName=Editor\nName[de]=Bearbeiter\nExec=editor %U\n"
          "[Desktop Action new]\nName=New Window\nExec=editor --new\n");
    // Starts the same program as the editor entry, so the executable alone cannot tell the two
    // apart when a window is matched.
    write(dir_.path() + "/org.example.Editor-settings.desktop",
          "[Desktop Entry]\nType=Application\nName=Editor Settings\nExec=editor --preferences\n");
    write(dir_.path() + "/org.example.Viewer.desktop",
          "[Desktop Entry]\nType=Application\nName=Viewer\nExec=/opt/viewer/bin/view\nStartupWMClass=ViewWin\n");
    write(dir_.path() + "/a-link.desktop", "[Desktop Entry]\nType=Link\nName=Site\nURL=http://x\n");
    write(dir_.path() + "/notes.txt", "[Desktop Entry]\nType=Application\n");
    entries_ = linux_desktop::read_desktop_entries({dir_.path()});
  }

  testlib::TempDir dir_;
  std::vector<linux_desktop::DesktopEntry> entries_;
};

TEST_F(DesktopEntries, ReadsApplicationEntriesOnly) {
  // Five files were written. The link entry and the text file are left out.
  ASSERT_EQ(entries_.size(), 3u);
  const auto editor = linux_desktop::read_desktop_entry(dir_.path() + "/org.example.Editor.desktop");
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->id, "org.example.Editor");
  EXPECT_EQ(editor->key("Name"), "Editor");   // not the translation, not the action's
  EXPECT_EQ(editor->key("Exec"), "editor %U");
  EXPECT_FALSE(linux_desktop::read_desktop_entry(dir_.path() + "/a-link.desktop"));
  EXPECT_FALSE(linux_desktop::read_desktop_entry(dir_.path() + "/notes.txt"));
}

// An entry added, rewritten or removed while a server runs counts at once.
TEST_F(DesktopEntries, InstalledEntriesFollowTheirFolders) {
  // The folders come from a function, so the object can ask for the list again instead of holding
  // a fixed one.
  linux_desktop::InstalledEntries installed([this] { return std::vector<std::string>{dir_.path()}; });
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : *installed.all()) out.push_back(e.key("Name"));
    return out;
  };
  const auto first = installed.all();
  // This compares the returned pointers, so it asks for the very same list and not just equal
  // contents.
  EXPECT_EQ(installed.all(), first);  // unchanged folders are not read again
  // The order follows the file names, not the displayed names. Editor-settings.desktop comes
  // before Editor.desktop because a hyphen sorts before a dot.
  EXPECT_EQ(names(), (std::vector<std::string>{"Editor Settings", "Editor", "Viewer"}));
  const std::string late = dir_.path() + "/org.example.Late.desktop";
  write(late, "[Desktop Entry]\nType=Application\nName=Late\nExec=late\n");
  EXPECT_EQ(names(), (std::vector<std::string>{"Editor Settings", "Editor", "Late", "Viewer"}));
  // Rewriting a file in place leaves the folder's own modification time alone, so a check of the
  // folder's time alone would miss this change.
  write(late, "[Desktop Entry]\nType=Application\nName=Later Still\nExec=late\n");
  EXPECT_EQ(names(), (std::vector<std::string>{"Editor Settings", "Editor", "Later Still", "Viewer"}));
  std::filesystem::remove(late);
  EXPECT_EQ(names(), (std::vector<std::string>{"Editor Settings", "Editor", "Viewer"}));
}

TEST_F(DesktopEntries, MatchesWindowsToTheirEntries) {
  struct Case {
    linux_desktop::WindowIdentity window;
    std::string id;  // empty: no entry
  };
  // Each case leaves one clue to decide. In the third, both editor entries run the same program
  // and the settings entry comes first in the list, so taking the first match on Exec would give
  // the wrong one. In the fourth, "view" matches the last part of /opt/viewer/bin/view.
  const Case cases[] = {
      {{"org.example.Editor", "whatever", "Whatever", ""}, "org.example.Editor"},  // GTK application id
      {{"", "view", "ViewWin", ""}, "org.example.Viewer"},                         // StartupWMClass
      {{"", "editor", "Editor", ""}, "org.example.Editor"},  // the id's last part beats a settings entry running it
      {{"", "", "", "view"}, "org.example.Viewer"},          // the executable Exec starts
      {{"", "other", "Other", "other"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto* entry = linux_desktop::match_entry(entries_, c.window);
    // No match is a null pointer, turned into an empty string here so that it compares equal to
    // the empty id of the last case.
    EXPECT_EQ(entry ? entry->id : std::string(), c.id);
  }
}

}  // namespace

namespace {

linux_desktop::DesktopEntry entry_with(std::map<std::string, std::string> keys) {
  linux_desktop::DesktopEntry e;
  e.id = "org.example.App";
  e.keys = std::move(keys);
  // emplace adds the type only when the case has not given one, so a case could set its own.
  e.keys.emplace("Type", "Application");
  return e;
}

TEST(MenuRules, HiddenNoDisplayTryExecAndDesktopListsDecide) {
  struct Case {
    std::map<std::string, std::string> keys;
    std::string_view desktops;
    bool listed;
  };
  // The desktops text is a colon-separated list, and one hit is enough: "ubuntu:KDE" satisfies
  // "GNOME;KDE;" through its second name. An empty list satisfies no OnlyShowIn, so that entry
  // stays hidden. TryExec takes a bare name, looked up on the search path, or a full path, checked
  // as it stands.
  const Case cases[] = {
      {{}, "", true},
      {{{"Hidden", "true"}}, "", false},
      {{{"NoDisplay", "true"}}, "", false},
      {{{"NoDisplay", "false"}}, "", true},
      {{{"TryExec", "sh"}}, "", true},                         // found on the search path
      {{{"TryExec", "/bin/sh"}}, "", true},
      {{{"TryExec", "no-such-program-here"}}, "", false},
      {{{"TryExec", "/no/such/program"}}, "", false},
      {{{"OnlyShowIn", "GNOME;"}}, "GNOME", true},
      {{{"OnlyShowIn", "GNOME;KDE;"}}, "ubuntu:KDE", true},
      {{{"OnlyShowIn", "GNOME;"}}, "XFCE", false},
      {{{"OnlyShowIn", "GNOME;"}}, "", false},
      {{{"NotShowIn", "KDE;"}}, "KDE", false},
      {{{"NotShowIn", "KDE;"}}, "GNOME", true},
  };
  for (const auto& c : cases) {
    // The search path is passed in, so the result does not depend on the PATH the tests were
    // started with.
    EXPECT_EQ(linux_desktop::listed_in_menus(entry_with(c.keys), c.desktops, "/usr/bin:/bin"), c.listed)
        << (c.keys.empty() ? "plain" : c.keys.begin()->first + "=" + c.keys.begin()->second) << " on '"
        << c.desktops << "'";
  }
}

TEST(MenuRules, AnEntryOfTheSameIdInAnEarlierFolderReplacesIt) {
  testlib::TempDir user, system;
  write(system.path() + "/org.example.App.desktop", "[Desktop Entry]\nType=Application\nName=App\nExec=app\n");
  write(system.path() + "/org.example.Other.desktop", "[Desktop Entry]\nType=Application\nName=Other\nExec=o\n");
  // Has the same file name, and so the same id, as the system entry, but is hidden. This is how a
  // user removes an application without touching the system folder.
  write(user.path() + "/org.example.App.desktop", "[Desktop Entry]\nType=Application\nName=App\nHidden=true\n");
  // Earlier folders win, so the user's folder has to come first.
  const std::vector<std::string> folders{user.path(), system.path()};
  // The system file is valid in itself but its id is already taken by the user's entry. The user's
  // file is refused as well, because it is hidden, so the application counts as not installed by
  // either path.
  EXPECT_FALSE(linux_desktop::is_installed_application(system.path() + "/org.example.App.desktop", folders));
  EXPECT_FALSE(linux_desktop::is_installed_application(user.path() + "/org.example.App.desktop", folders));
  // No earlier folder has this id, so the user's folder does not affect it.
  EXPECT_TRUE(linux_desktop::is_installed_application(system.path() + "/org.example.Other.desktop", folders));
  EXPECT_FALSE(linux_desktop::is_installed_application(system.path() + "/missing.desktop", folders));
}

}  // namespace
