// Desktop entries as the bundles of this desktop, and which one a window belongs to.
#include <fstream>

#include <gtest/gtest.h>

#include "desktop_entries.h"
#include "process.h"

namespace {

void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class DesktopEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    write(dir_.path() + "/org.example.Editor.desktop",
          "[Desktop Entry]\nType=Application\nName=Editor\nName[de]=Bearbeiter\nExec=editor %U\n"
          "[Desktop Action new]\nName=New Window\nExec=editor --new\n");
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
  ASSERT_EQ(entries_.size(), 3u);
  const auto editor = linux_desktop::read_desktop_entry(dir_.path() + "/org.example.Editor.desktop");
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->id, "org.example.Editor");
  EXPECT_EQ(editor->key("Name"), "Editor");   // not the translation, not the action's
  EXPECT_EQ(editor->key("Exec"), "editor %U");
  EXPECT_FALSE(linux_desktop::read_desktop_entry(dir_.path() + "/a-link.desktop"));
  EXPECT_FALSE(linux_desktop::read_desktop_entry(dir_.path() + "/notes.txt"));
}

TEST_F(DesktopEntries, MatchesWindowsToTheirEntries) {
  struct Case {
    linux_desktop::WindowIdentity window;
    std::string id;  // empty: no entry
  };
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
    EXPECT_EQ(entry ? entry->id : std::string(), c.id);
  }
}

}  // namespace
