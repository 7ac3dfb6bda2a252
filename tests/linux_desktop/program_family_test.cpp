// Which programs keep their accessibility off until told, told from their
// entry and executable, and what the launch gives each family.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "linux_desktop/linux_desktop.h"
#include "process.h"

namespace {

using linux_desktop::ProgramFamily;
namespace fs = std::filesystem;

// Takes a string rather than a C string so that NUL bytes reach the file; the temporary stream
// closes it before the function returns.
void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ProgramFamily, ToldByNameByTheFilesBesideItAndByTheLibrariesItLinks) {
  const testlib::TempDir dir;
  const fs::path root = dir.path();
  // The literal is split because E is a hex digit: written as one, the escape would run on into
  // it.
  write(root / "electron-app/app", "\x7f" "ELF");
  // Empty on purpose: the file's name beside the program is the evidence, not its content.
  write(root / "electron-app/chrome_100_percent.pak", "");
  write(root / "gecko/browser", "\x7f" "ELF");
  write(root / "gecko/omni.ja", "");
  // The length is given because a plain literal would end at the first NUL: 4 bytes of magic, 2
  // NULs, 15 of library name and a closing NUL make 22. There is no real ELF structure behind the
  // magic, so the family has to be found from these bytes.
  write(root / "qt/editor", std::string("\x7f" "ELF\0\0libQt6Core.so.6\0", 22));
  write(root / "gtk/editor", std::string("\x7f" "ELF\0\0libgtk-3.so.0\0", 20));
  // Launchers that do not exist show that the entry's name is enough, and an empty entry that the
  // executable's name is. The two editors share a name and differ only in the library they
  // mention, so there the content decides.
  const struct {
    std::string entry;
    std::string executable;
    ProgramFamily family;
  } cases[] = {
      {"chromium", "/usr/bin/chromium", ProgramFamily::Chromium},
      {"org.chromium.Chromium", "/nonexistent/launcher", ProgramFamily::Chromium},
      {"", "/opt/google/chrome/google-chrome", ProgramFamily::Chromium},
      {"firefox-esr", "/usr/bin/firefox-esr", ProgramFamily::Gecko},
      {"org.mozilla.Thunderbird", "/nonexistent/launcher", ProgramFamily::Gecko},
      {"chat", (root / "electron-app/app").string(), ProgramFamily::Chromium},
      {"browser", (root / "gecko/browser").string(), ProgramFamily::Gecko},
      {"editor", (root / "qt/editor").string(), ProgramFamily::Qt},
      {"editor", (root / "gtk/editor").string(), ProgramFamily::Other},
      {"", "/nonexistent/program", ProgramFamily::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(linux_desktop::program_family(c.entry, c.executable), c.family) << c.entry << " " << c.executable;
  }
}

// Environment and arguments are compared whole, so a switch too many fails as well as one missing.
TEST(ProgramFamily, EachFamilyGetsItsOwnSwitchesAndOnlyChromiumTheFlag) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  const struct {
    ProgramFamily family;
    Env environment;
    std::vector<std::string> arguments;
  } cases[] = {
      {ProgramFamily::Chromium, {{"ACCESSIBILITY_ENABLED", "1"}}, {"--force-renderer-accessibility"}},
      {ProgramFamily::Gecko, {{"GNOME_ACCESSIBILITY", "1"}}, {}},
      {ProgramFamily::Qt, {{"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}}, {}},
      {ProgramFamily::Other, {}, {}},
  };
  for (const auto& c : cases) {
    const auto switches = linux_desktop::accessibility_switches(c.family);
    EXPECT_EQ(switches.environment, c.environment);
    EXPECT_EQ(switches.arguments, c.arguments);
  }
}

// An empty cure means there is nothing to advise, as for Qt, even though a launch does give Qt a
// switch of its own.
TEST(ProgramFamily, TheCureNamesTheSwitchesOfBrowsersOnly) {
  EXPECT_EQ(linux_desktop::hidden_tree_cure(ProgramFamily::Chromium),
            "keeps its web content hidden from accessibility; quit it and open it through brisq-cua, or start it "
            "with ACCESSIBILITY_ENABLED=1 in its environment and the flag --force-renderer-accessibility");
  EXPECT_NE(linux_desktop::hidden_tree_cure(ProgramFamily::Gecko).find("GNOME_ACCESSIBILITY=1 in its environment"),
            std::string::npos);
  EXPECT_EQ(linux_desktop::hidden_tree_cure(ProgramFamily::Qt), "");
  // The test's own pid is certain to exist, and this program is neither a browser nor a Qt one.
  EXPECT_EQ(linux_desktop::process_family(static_cast<std::int32_t>(::getpid())), ProgramFamily::Other);
}

}  // namespace
