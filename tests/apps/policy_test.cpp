/*
 * Checks how make_app_info judges an application from its id, name and pid. The risk it settles on
 * also fixes the warning text and whether approval may be persistent, so the three have to agree.
 * A last case checks how the identifier is read from a bundle on disk.
 */
#include <unistd.h>

#include "apps_fixture.h"

namespace appstest {
namespace {

using cua::AppRisk;
using cua::apps::make_app_info;

struct PolicyCase {
  std::string id;
  std::string name;
  std::optional<std::int32_t> pid;
  AppRisk risk;
};

TEST(Policy, ClassifiesHostAndCommandCapableApplications) {
  // Names and ids are matched in any letter case. Brisq has to be more than the start of a longer
  // word, so Brisqy is Normal, while a name that merely contains Terminal is Elevated and Termina
  // is not. The entry with this process's pid + 1 shows that having a pid does not by itself
  // forbid anything.
  const std::vector<PolicyCase> cases = {
      {"org.example.brisq", "BrIsQ", std::nullopt, AppRisk::Forbidden},
      {"org.example.v", "VANTOR", std::nullopt, AppRisk::Forbidden},
      {"org.example.t", "Tavelin", std::nullopt, AppRisk::Forbidden},
      {"org.example.d", "Brisq-Desktop", std::nullopt, AppRisk::Forbidden},
      {"com.brisq.desktop", "Anything", std::nullopt, AppRisk::Forbidden},
      {"COM.KELMOR.Vantor", "Anything", std::nullopt, AppRisk::Forbidden},
      {"com.kelmor.tavelin", "Anything", std::nullopt, AppRisk::Forbidden},
      // The host process itself, whatever it is called.
      {"org.example.harmless", "Harmless", ::getpid(), AppRisk::Forbidden},
      // Host wins over command-capable.
      {"COM.APPLE.TERMINAL", "brisq", std::nullopt, AppRisk::Forbidden},
      {"com.apple.Terminal", "Terminal", std::nullopt, AppRisk::Elevated},
      {"com.googlecode.iterm2", "iTerm2", std::nullopt, AppRisk::Elevated},
      {"dev.warp.Warp-Stable", "Warp", std::nullopt, AppRisk::Elevated},
      {"com.apple.ScriptEditor2", "Script Editor", std::nullopt, AppRisk::Elevated},
      {"org.example.tools", "My Terminal Tools", std::nullopt, AppRisk::Elevated},
      {"org.example.cn", "\xE7\xBB\x88\xE7\xAB\xAF", std::nullopt, AppRisk::Elevated},  // 终端
      {"org.example.termina", "Termina", std::nullopt, AppRisk::Normal},
      {"org.example.brisqy", "Brisqy", std::nullopt, AppRisk::Normal},
      {"org.example.other", "Other", ::getpid() + 1, AppRisk::Normal},
  };
  for (const auto& c : cases) {
    const auto app = make_app_info(c.id, c.name, "/Applications/X.app", c.pid.has_value(), c.pid);
    EXPECT_EQ(app.risk, c.risk) << c.id << " / " << c.name;
  }
}

TEST(Policy, OutcomeFieldsFollowTheRisk) {
  const auto host = make_app_info("com.brisq.desktop", "Brisq", std::nullopt, false, std::nullopt);
  EXPECT_EQ(host.warning, "Computer Use cannot target Brisq/Vantor itself.");
  EXPECT_FALSE(host.allow_persistent_approval);

  // Elevated shares the ban on persistent approval with Forbidden and differs in its warning.
  const auto terminal = make_app_info("com.apple.Terminal", "Terminal", std::nullopt, false, std::nullopt);
  EXPECT_EQ(terminal.warning, "This app can execute commands; review every high-impact action.");
  EXPECT_FALSE(terminal.allow_persistent_approval);

  const auto normal = make_app_info("org.example.notes", "Notes", "/A/Notes.app", true, 42);
  EXPECT_EQ(normal.warning, std::nullopt);
  EXPECT_TRUE(normal.allow_persistent_approval);
  EXPECT_EQ(normal.id, "org.example.notes");
  EXPECT_EQ(normal.path, "/A/Notes.app");
  EXPECT_TRUE(normal.is_running);
  EXPECT_EQ(normal.pid, 42);
  // Usage data starts out absent; the listing steps fill it in afterwards.
  EXPECT_EQ(normal.last_used_date, std::nullopt);
  EXPECT_EQ(normal.use_count, std::nullopt);
}

TEST_F(AppsTest, BundleIdentifierIsKeptAsStoredUnlessBlank) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<std::string> expected;
  };
  // Blankness is judged with Unicode spaces included, but a value that is not blank is not
  // trimmed, so the spaces around org.example.Spaced survive.
  const std::vector<Case> cases = {
      {" org.example.Spaced ", " org.example.Spaced "},
      {"   ", std::nullopt},
      {"\xE3\x80\x80\t\xC2\xA0", std::nullopt},  // ideographic space, tab, no-break space
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh folder for each case keeps one stored identifier from being read in another.
    const auto path = bundle("Case" + std::to_string(n++) + ".app", c.stored);
    EXPECT_EQ(cua::apps::bundle_identifier_at(path), c.expected) << path;
  }
  EXPECT_EQ(cua::apps::bundle_identifier_at(root() + "/Missing.app"), std::nullopt);
}

}  // namespace
}  // namespace appstest
