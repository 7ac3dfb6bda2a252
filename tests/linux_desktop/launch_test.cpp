// An observation of an application that is not running launches it through the
// desktop's launch tool and observes it once it is up.
#include <gtest/gtest.h>

#include "desktop_session.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;

TEST(Launch, ObservingCalculatorFromNothingRunningLaunchesAndObservesIt) {
  testlib::DesktopSession session({{}, 1024, 768});
  testlib::RunOptions o;
  o.env = std::map<std::string, std::string>{{"HOME", session.home()}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
  o.timeout = 120s;
  const auto chosen = testlib::run(testlib::bin("brisq-cua-desktop"),
                                   {"use", "x11", "--display", session.display(), "--session-bus", session.session_bus()}, o);
  ASSERT_EQ(chosen.exit_code, 0) << chosen.err;
  const auto r = testlib::run(testlib::bin("brisq-cua-client"), {"observe-text", "org.gnome.Calculator"}, o);
  EXPECT_FALSE(r.timed_out);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Calculator"), std::string::npos) << r.out;
}

}  // namespace
