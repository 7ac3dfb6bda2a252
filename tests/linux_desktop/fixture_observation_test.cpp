// The GTK fixture as the model reads it: a window without an accessible name
// is called by its X title, and a list view's rows and cells are there.
#include <gtest/gtest.h>

#include "desktop_session.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;

// The fixture's observed text, once its marker shows.
std::string observed_fixture(const std::vector<std::string>& fixture_args) {
  std::vector<std::string> argv{testlib::bin("brisq-cua-gtk-fixture")};
  argv.insert(argv.end(), fixture_args.begin(), fixture_args.end());
  testlib::DesktopSession session({{argv}, 1024, 768});
  const auto o = session.user_options(90s);
  const auto chosen = session.choose_x11(o);
  EXPECT_EQ(chosen.exit_code, 0) << chosen.err;
  testlib::RunResult r;
  EXPECT_TRUE(testlib::eventually(
      [&] {
        r = testlib::run(testlib::bin("brisq-cua-client"), {"observe-text", "org.brisq.cua.fixture"}, o);
        return r.exit_code == 0 && r.out.find(fixture_args.front()) != std::string::npos;
      },
      60s))
      << r.out << r.err;
  return r.out;
}

TEST(FixtureObservation, AWindowWithoutAnAccessibleNameTakesItsXTitle) {
  const std::string text = observed_fixture({"BRISQ_UNNAMED", "--unnamed"});
  EXPECT_NE(text.find("Window: \"CUA Synthetic Fixture\""), std::string::npos) << text;
  EXPECT_NE(text.find("0 standard window CUA Synthetic Fixture"), std::string::npos) << text;
}

// A list view keeps its rows out of the toolkit's cache; they are asked for.
TEST(FixtureObservation, AListViewShowsItsRowsAndCells) {
  const std::string text = observed_fixture({"BRISQ_LIST"});
  for (const char* cell : {"column header Value: Planet", "cell Mercury", "cell Venus", "cell Earth", "cell Mars"}) {
    EXPECT_NE(text.find(cell), std::string::npos) << cell << " missing in\n" << text;
  }
}

// A long list says every row is showing; only the rows inside its scrolled
// area are read and shown.
TEST(FixtureObservation, ALongListShowsTheRowsInsideItsArea) {
  const std::string text = observed_fixture({"BRISQ_LONG_LIST", "--rows", "300"});
  EXPECT_NE(text.find("cell Planet 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("cell Planet 5\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("cell Planet 40\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("cell Planet 300\n"), std::string::npos) << text;
}

// GTK 3's icon view and combo box: the icons by their text (also the one
// selected before the view was laid out, which never says it is showing),
// the combo box by the text it shows rather than its icon's name.
TEST(FixtureObservation, IconViewItemsByTheirTextAndAComboBoxByTheTextItShows) {
  const std::string text = observed_fixture({"BRISQ_GALLERY", "--gallery"});
  for (const char* line : {"icon Documents\n", "icon Music\n", "icon notes.txt\n",
                           "pop up button emblem-default-symbolic, Value: Otto\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " missing in\n" << text;
  }
}

}  // namespace
