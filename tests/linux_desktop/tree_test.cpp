// The tree as Cache.GetItems describes it: parsing both layouts and the rules
// that shape it (shown children, menu bars, path identifiers).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "replies.h"
#include "tree.h"
#include "vocabulary.h"

namespace {

using linux_desktop::Node;
using linux_desktop::kRootPath;

constexpr std::uint32_t kShowing = 1u << linux_desktop::state::kShowing;

Node item(std::string path, std::string parent, int index, std::uint32_t role, std::string name,
          std::uint32_t states = kShowing) {
  Node n;
  n.path = std::move(path);
  n.parent = std::move(parent);
  n.index_in_parent = index;
  n.role = role;
  n.name = std::move(name);
  n.states = states;
  return n;
}

// A frame with a menu bar, a hidden panel and two buttons listed out of order.
std::vector<Node> window_items() {
  return {
      item("/w", kRootPath, 0, 23, "Editor"),
      item("/bar", "/w", 0, 34, ""),
      item("/file", "/bar", 0, 33, "File"),
      item("/b2", "/w", 3, 43, "Save"),
      item("/hidden", "/w", 1, 39, "", 0),
      item("/b1", "/w", 2, 43, "Open"),
      item("/in-hidden", "/hidden", 0, 43, "Secret", kShowing),
  };
}

TEST(Tree, ShownChildrenInIndexOrderWithTheMenuBarInItsWindow) {
  const auto s = linux_desktop::arrange_snapshot(":1.5", 42, 3, window_items());
  EXPECT_EQ(s.windows, std::vector<std::string>{"/w"});
  EXPECT_EQ(s.find(kRootPath)->children, std::vector<std::string>{"/w"});
  EXPECT_EQ(s.find("/w")->children, (std::vector<std::string>{"/bar", "/b1", "/b2"}));
  EXPECT_EQ(s.find("/bar")->children, std::vector<std::string>{"/file"});
  EXPECT_EQ(s.find("/file")->parent_role, 34u);
  EXPECT_EQ(s.find("/b1")->window, "/w");
}

TEST(Tree, IdentifiersFollowTheTreePathByRole) {
  const auto s = linux_desktop::arrange_snapshot(":1.5", 42, 3, window_items());
  EXPECT_EQ(s.find("/w")->path_identifier, "Window[0]");
  EXPECT_EQ(s.find("/b1")->path_identifier, "Window[0]/Button[0]");
  EXPECT_EQ(s.find("/b2")->path_identifier, "Window[0]/Button[1]");
  EXPECT_EQ(s.find("/file")->path_identifier, "Window[0]/MenuBar[0]/MenuBarItem[0]");
  // The same tree read again names the same elements the same way.
  const auto again = linux_desktop::arrange_snapshot(":1.5", 42, 3, window_items());
  EXPECT_EQ(again.find("/b2")->path_identifier, s.find("/b2")->path_identifier);
}

TEST(Tree, ToolkitWithoutShowingStateKeepsEveryChild) {
  const auto s = linux_desktop::arrange_snapshot(":1.5", 42, 4, window_items());
  EXPECT_EQ(s.find("/w")->children, (std::vector<std::string>{"/bar", "/hidden", "/b1", "/b2"}));
  EXPECT_EQ(s.find("/hidden")->children, std::vector<std::string>{"/in-hidden"});
}

TEST(Tree, WithoutShowingAnElementWithoutAreaIsLeftOutWithItsContent) {
  // A closed revealer (no height), a collapsed pane (no width).
  for (const auto& [width, height] : {std::pair{300.0, 0.0}, std::pair{0.0, 40.0}}) {
    auto s = linux_desktop::arrange_snapshot(":1.5", 42, 4, window_items());
    const auto place = [&](const char* path, double w, double h) { s.nodes.at(path).extents = {{0, 0, w, h}}; };
    place("/w", 0, 0);  // a window stays whatever its extents say
    place("/hidden", width, height);
    place("/in-hidden", 80, 20);
    place("/b1", 80, 20);  // /b2's place is unknown: it stays
    linux_desktop::leave_out_arealess(s);
    EXPECT_EQ(s.find(kRootPath)->children, std::vector<std::string>{"/w"});
    EXPECT_EQ(s.find("/w")->children, (std::vector<std::string>{"/bar", "/b1", "/b2"})) << width << "x" << height;
  }
}

TEST(Tree, ElementsWithoutAKnownParentHangBelowNothing) {
  auto items = window_items();
  items.push_back(item("/orphan", "/nowhere", 0, 43, "Lost"));
  const auto s = linux_desktop::arrange_snapshot(":1.5", 42, 3, items);
  EXPECT_TRUE(s.find("/orphan")->window.empty());
  EXPECT_EQ(s.find("/w")->children.size(), 3u);  // the menu bar and two buttons
}

TEST(Tree, ParsesBothCacheLayouts) {
  // The index layout (at-spi2 2.46, GTK 4) and the child-list layout of older bridges.
  GVariant* indexed = g_variant_ref_sink(g_variant_new_parsed(
      "([((':1.2', objectpath '/w'), (':1.2', objectpath '/org/a11y/atspi/accessible/root'),"
      "   (':1.2', objectpath '/org/a11y/atspi/accessible/root'), 0, 1,"
      "   ['org.a11y.atspi.Accessible', 'org.a11y.atspi.Component'], 'Editor', uint32 23, 'main', [uint32 33554432, 0])],)"));
  GVariant* listed = g_variant_ref_sink(g_variant_new_parsed(
      "([((':1.2', objectpath '/w'), (':1.2', objectpath '/org/a11y/atspi/accessible/root'),"
      "   (':1.2', objectpath '/org/a11y/atspi/accessible/root'), [(':1.2', objectpath '/a'), (':1.2', objectpath '/b')],"
      "   ['org.a11y.atspi.Accessible', 'org.a11y.atspi.Action'], 'Editor', uint32 23, 'main', [uint32 0, 1]),"
      "  ((':1.2', objectpath '/b'), (':1.2', objectpath '/org/a11y/atspi/accessible/root'),"
      "   (':1.2', objectpath '/w'), @a(so) [], @as [], 'B', uint32 43, '', [uint32 0, 0])],)"));
  const auto a = linux_desktop::parse_cache_items(indexed);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].path, "/w");
  EXPECT_EQ(a[0].parent, kRootPath);
  EXPECT_EQ(a[0].role, 23u);
  EXPECT_EQ(a[0].name, "Editor");
  EXPECT_EQ(a[0].description, "main");
  EXPECT_EQ(a[0].child_count, 1);
  EXPECT_TRUE(a[0].has(linux_desktop::state::kShowing));
  EXPECT_EQ(a[0].interfaces, linux_desktop::iface::kComponent);

  const auto b = linux_desktop::parse_cache_items(listed);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].child_count, 2);
  EXPECT_TRUE(b[0].has(32));  // a state of the second word
  EXPECT_EQ(b[0].interfaces, linux_desktop::iface::kAction);
  EXPECT_EQ(b[1].index_in_parent, 1);  // its place in the parent's list
  g_variant_unref(indexed);
  g_variant_unref(listed);
}

}  // namespace
