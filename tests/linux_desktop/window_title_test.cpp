// A window whose accessible name is empty is called by its X window's title.
#include <gtest/gtest.h>

#include "desktop_session.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;

// The fixture is started with --unnamed, so the window title the client prints has to come from X.
TEST(WindowTitle, AWindowWithoutAnAccessibleNameTakesItsXTitle) {
  testlib::DesktopSession session({{{testlib::bin("brisq-cua-gtk-fixture"), "BRISQ_UNNAMED", "--unnamed"}}, 1024, 768});
  testlib::RunOptions o;
  o.env = std::map<std::string, std::string>{{"HOME", session.home()}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
  o.timeout = 90s;
  // The desktop must be chosen before the client can observe it. Both programs get the same
  // environment, with the session's own HOME.
  const auto chosen = testlib::run(testlib::bin("brisq-cua-desktop"),
                                   {"use", "x11", "--display", session.display(), "--session-bus", session.session_bus()}, o);
  ASSERT_EQ(chosen.exit_code, 0) << chosen.err;
  testlib::RunResult r;
  // The client is run again until it exits with 0 and prints the marker; r keeps the last run for
  // the checks below.
  ASSERT_TRUE(testlib::eventually(
      [&] {
        r = testlib::run(testlib::bin("brisq-cua-client"), {"observe-text", "org.brisq.cua.fixture"}, o);
        return r.exit_code == 0 && r.out.find("BRISQ_UNNAMED") != std::string::npos;
      },
      60s))
      << r.out << r.err;
  EXPECT_NE(r.out.find("Window: \"CUA Synthetic Fixture\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("0 standard window CUA Synthetic Fixture"), std::string::npos) << r.out;
}

}  // namespace
