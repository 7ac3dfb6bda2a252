// A spreadsheet's tree as LibreOffice gives it: a table of every cell of the
// sheet, which would never finish listing its children, and a cache that
// keeps elements below parents its windows no longer hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "atspi_bus.h"
#include "scripted_peer.h"
#include "tree.h"

namespace {

using namespace std::chrono_literals;
using desktop_test::Answer;
using desktop_test::ArgumentScript;
using desktop_test::ErrorAnswer;
using desktop_test::NoAnswer;
using desktop_test::ScriptedPeer;

GVariant* parsed(const std::string& text) { return g_variant_new_parsed(text.c_str()); }

// A frame /w holding the sheet's table /t, whose cache entry knows no child
// count; and a button /b the cache hangs below a parent that is gone.
constexpr const char* kCache =
    "([((':1.9', objectpath '/w'), (':1.9', objectpath '/org/a11y/atspi/accessible/root'),"
    "   (':1.9', objectpath '/org/a11y/atspi/accessible/root'), 0, 2, ['org.a11y.atspi.Component'], 'Book',"
    "   uint32 23, '', [uint32 33554432, 0]),"
    "  ((':1.9', objectpath '/t'), (':1.9', objectpath '/org/a11y/atspi/accessible/root'),"
    "   (':1.9', objectpath '/w'), 0, -1,"
    "   ['org.a11y.atspi.Component', 'org.a11y.atspi.Table', 'org.a11y.atspi.Selection'], 'Sheet1', uint32 55, '',"
    "   [uint32 2181038080, 0]),"
    "  ((':1.9', objectpath '/b'), (':1.9', objectpath '/org/a11y/atspi/accessible/root'),"
    "   (':1.9', objectpath '/gone'), 0, 0, ['org.a11y.atspi.Component'], 'Sum', uint32 43, '',"
    "   [uint32 33554432, 0])],)";

constexpr int kColumns = 1000;  // child index = row * kColumns + column
constexpr int kCursorRow = 5, kCursorColumn = 2;

std::string cell_path(int row, int column) { return "/c/" + std::to_string(row) + "/" + std::to_string(column); }

// Cells are 80 by 20 points from the table's corner; the table shows 400 by 200.
Answer sheet(const std::string& method, const std::string& path, GVariant* args) {
  if (method == "GetItems") return parsed(kCache);
  if (path == "/t") {
    if (method == "GetChildren") return NoAnswer{};  // two billion children: never
    if (method == "Get") return parsed("(<2147483647>,)");
    if (method == "GetExtents") return parsed("((0, 0, 400, 200),)");
    if (method == "GetSelectedChild") return parsed("((':1.9', objectpath '" + cell_path(kCursorRow, kCursorColumn) + "'),)");
    std::int32_t a = 0, b = 0;
    if (method == "GetRowAtIndex" || method == "GetColumnAtIndex") {
      g_variant_get(args, "(i)", &a);
      return parsed("(" + std::to_string(method == "GetRowAtIndex" ? a / kColumns : a % kColumns) + ",)");
    }
    g_variant_get(args, "(ii)", &a, &b);
    if (method == "GetAccessibleAt") return parsed("((':1.9', objectpath '" + cell_path(a, b) + "'),)");
    if (method == "GetIndexAt") return parsed("(" + std::to_string(a * kColumns + b) + ",)");
  }
  if (path == "/w" && method == "GetChildren") {
    return parsed("([(':1.9', objectpath '/t'), (':1.9', objectpath '/b')],)");
  }
  if (path.starts_with("/c/")) {
    int row = 0, column = 0;
    std::sscanf(path.c_str(), "/c/%d/%d", &row, &column);
    if (method == "GetIndexInParent") return parsed("(" + std::to_string(row * kColumns + column) + ",)");
    if (method == "GetRole") return parsed("(uint32 56,)");
    if (method == "GetState") return parsed("([uint32 33554688, 0],)");
    if (method == "GetInterfaces") return parsed("(['org.a11y.atspi.Component', 'org.a11y.atspi.Text'],)");
    if (method == "GetExtents") {
      return parsed("((" + std::to_string(column * 80) + ", " + std::to_string(row * 20) + ", 80, 20),)");
    }
    if (method == "GetText") return parsed("('" + std::to_string(row) + ":" + std::to_string(column) + "',)");
    if (method == "Get") {
      const char* property = nullptr;
      g_variant_get(args, "(&s&s)", nullptr, &property);
      if (std::string(property) == "ChildCount") return parsed("(<0>,)");
      return parsed("(<''>,)");
    }
  }
  return ErrorAnswer{"org.freedesktop.DBus.Error.UnknownMethod"};
}

using SpreadsheetPeer = desktop_test::PrivateBus;

TEST_F(SpreadsheetPeer, TheCellsAroundTheCursorInsideTheTableAreReadAndNothingHangs) {
  ScriptedPeer app(address_, ArgumentScript([](const std::string&, const std::string& method, const std::string& path,
                                               GVariant* args) { return sheet(method, path, args); }));
  const auto s = linux_desktop::read_snapshot(*bus_, app.name(), 1, 1s, nullptr);
  ASSERT_TRUE(s) << s.error();
  const auto& cells = s->nodes.at("/t").children;
  // Rows 1 to 9 (from four above the cursor to the table's edge), columns 0 to 4.
  EXPECT_EQ(cells.size(), 45u);
  for (const auto& [row, column, shown] : {std::tuple{kCursorRow, kCursorColumn, true}, std::tuple{1, 0, true},
                                           std::tuple{9, 4, true}, std::tuple{0, 0, false},
                                           std::tuple{10, 2, false}, std::tuple{5, 5, false}}) {
    EXPECT_EQ(std::ranges::count(cells, cell_path(row, column)), shown ? 1 : 0) << row << "," << column;
  }
  const auto& cursor = s->nodes.at(cell_path(kCursorRow, kCursorColumn));
  EXPECT_EQ(cursor.text, "5:2");
  // Named by its index in the table, not its place among the cells read.
  EXPECT_EQ(cursor.path_identifier, "Window[0]/Table[0]/Cell[5002]");
}

TEST_F(SpreadsheetPeer, AnElementTheCacheHangsBelowAGoneParentMovesToTheParentThatListsIt) {
  ScriptedPeer app(address_, ArgumentScript([](const std::string&, const std::string& method, const std::string& path,
                                               GVariant* args) { return sheet(method, path, args); }));
  const auto s = linux_desktop::read_snapshot(*bus_, app.name(), 1, 1s, nullptr);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->nodes.at("/w").children, (std::vector<std::string>{"/t", "/b"}));
  EXPECT_EQ(s->nodes.at("/b").name, "Sum");
}

// An application that lists its tree but answers nothing more in time is
// seen as far as it was read, marked cut, rather than as not responding.
TEST_F(SpreadsheetPeer, ATreeThatCannotBeReadWithinTheBudgetIsKeptAsFarAsItWasRead) {
  ScriptedPeer app(address_, ArgumentScript([](const std::string&, const std::string& method, const std::string&,
                                               GVariant*) -> Answer {
    if (method == "GetItems") return parsed(kCache);
    return NoAnswer{};
  }));
  const auto s = linux_desktop::read_snapshot(*bus_, app.name(), 1, 1s, nullptr);
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->cut);
  EXPECT_EQ(s->windows, std::vector<std::string>{"/w"});
  EXPECT_TRUE(s->nodes.contains("/t"));
}

}  // namespace
