// A web engine's page shaped for reading: each element with its own words,
// the text runs it repeats and the wrappers that carry nothing left out, a
// select's choice and options, and the part outside the visible area counted.
#include <gtest/gtest.h>

#include "tree.h"
#include "vocabulary.h"
#include "web_content.h"

namespace {

using linux_desktop::Node;
using linux_desktop::kRootPath;
namespace role = linux_desktop::role;
namespace iface = linux_desktop::iface;

constexpr std::uint64_t kShowing = std::uint64_t{1} << linux_desktop::state::kShowing;
constexpr std::uint64_t kSelected = std::uint64_t{1} << linux_desktop::state::kSelected;
const std::string kObject(linux_desktop::kEmbeddedObject);

struct Item {
  const char* path;
  const char* parent;
  std::uint32_t role;
  const char* name = "";
  std::optional<std::string> text = std::nullopt;  // as the Text interface answers
  std::uint64_t states = kShowing;
  std::uint32_t interfaces = iface::kHyperlink;  // an element, not a run of text
};

// Chromium's shape of a small page: a sentence with a link, a form row that
// is an empty paragraph, a label around its check box, a closed select, a
// list item with its bullet, and two paragraphs scrolled out of view.
const std::vector<Item> kPage = {
    {"/w", kRootPath, 23, "Page - Browser"},
    {"/doc", "/w", role::kDocumentWeb, "Page", kObject},
    {"/p", "/doc", role::kParagraph, "", "Read " + kObject + " now."},
    {"/p/run1", "/p", role::kStatic, "Read ", std::nullopt, kShowing, 0},
    {"/p/a", "/p", role::kLink, "the guide"},
    {"/p/a/run", "/p/a", role::kStatic, "the guide", std::nullopt, kShowing, 0},
    {"/p/run2", "/p", role::kStatic, " now.", std::nullopt, kShowing, 0},
    {"/row", "/doc", role::kParagraph, "", kObject + " " + kObject},
    {"/row/label", "/row", role::kLabel, "", "Your name"},
    {"/row/label/run", "/row/label", role::kStatic, "Your name", std::nullopt, kShowing, 0},
    {"/row/gap", "/row", role::kStatic, " ", std::nullopt, kShowing, 0},
    {"/row/entry", "/row", 79, "Your name"},
    {"/wrap", "/doc", role::kLabel, "Gift wrap", kObject + " Gift wrap"},
    {"/wrap/box", "/wrap", 7, "Gift wrap"},
    {"/size", "/doc", role::kComboBox, "Size"},
    {"/size/list", "/size", role::kMenu, "", std::nullopt, 0},
    {"/size/s", "/size/list", role::kMenuItem, "Small", std::nullopt, 0},
    {"/size/m", "/size/list", role::kMenuItem, "Medium", std::nullopt, kSelected},
    {"/li", "/doc", 32, "", "• " + kObject},
    {"/li/marker", "/li", role::kStatic, "•", std::nullopt, kShowing},
    {"/li/a", "/li", role::kLink, "Section 1"},
    {"/below1", "/doc", role::kParagraph, "", "Far down.", 0},
    {"/below2", "/doc", role::kParagraph, "", "Further down.", 0},
};

linux_desktop::Snapshot shaped(const std::vector<Item>& items) {
  std::vector<Node> nodes;
  for (std::size_t i = 0; i < items.size(); ++i) {
    Node n;
    n.path = items[i].path;
    n.parent = items[i].parent;
    n.index_in_parent = static_cast<std::int32_t>(i);
    n.role = items[i].role;
    n.name = items[i].name;
    n.text = items[i].text;
    n.states = items[i].states;
    n.interfaces = items[i].interfaces | iface::kText | iface::kComponent | iface::kEditableText;
    n.extents = cua::platform::Rect{0, 0, 800, 600};
    nodes.push_back(std::move(n));
  }
  auto s = linux_desktop::arrange_snapshot(":1.9", 42, 0, std::move(nodes));
  s.web = true;
  linux_desktop::shape_web_content(s);
  return s;
}

TEST(WebContent, TheTreeReadIsThePageNotItsWrappers) {
  const auto s = shaped(kPage);
  // The empty form row and the label around its control give their place to
  // their children; the list item's bullet is drawn, not said.
  EXPECT_EQ(s.find("/doc")->children,
            (std::vector<std::string>{"/p", "/row/label", "/row/entry", "/wrap/box", "/size", "/li/a",
                                      "/doc/outside_below"}));
  EXPECT_EQ(s.find("/row/entry")->parent, "/doc");
  // A sentence reads with its link's words in place; the runs it repeats go.
  EXPECT_EQ(s.find("/p")->text, "Read the guide now.");
  EXPECT_EQ(s.find("/p")->children, std::vector<std::string>{"/p/a"});
  EXPECT_TRUE(s.find("/p/a")->children.empty());
  EXPECT_EQ(s.find("/row/label")->text, "Your name");
  EXPECT_TRUE(s.find("/row/label")->children.empty());
}

TEST(WebContent, ASelectShowsItsChoiceAndItsOptions) {
  const auto s = shaped(kPage);
  const Node& select = *s.find("/size");
  EXPECT_EQ(select.shown_item, "Medium");
  ASSERT_EQ(select.options.size(), 2u);
  EXPECT_EQ(select.options[0].name, "Small");
  EXPECT_EQ(select.options[1].path, "/size/m");
  EXPECT_EQ(select.option_list, "/size/list");
}

TEST(WebContent, ElementsOutsideTheVisibleAreaAreCountedWhereTheyWereLeftOut) {
  auto items = kPage;
  items.insert(items.begin() + 2, Item{"/above", "/doc", role::kParagraph, "", "Far up.", 0});
  const auto s = shaped(items);
  const auto& children = s.find("/doc")->children;
  EXPECT_EQ(children.front(), "/doc/outside_above");
  EXPECT_EQ(s.find("/doc/outside_above")->name, linux_desktop::elements_above_sentence(1));
  // The select's hidden list lies between shown elements: it is no part of either count.
  EXPECT_EQ(s.find("/doc/outside_below")->name, linux_desktop::elements_below_sentence(2));
  // Drawn along the document's edges, so that they are seen as its rows.
  EXPECT_EQ(s.find("/doc/outside_below")->extents->y, 599);
}

TEST(WebContent, ElementsAreKnownByTheirObjectNotTheirPlace) {
  // Scrolled: the first heading shown is another one, and keeps its own name.
  auto items = kPage;
  const auto before = shaped(items);
  items.erase(items.begin() + 2, items.begin() + 7);  // the sentence scrolled away
  const auto after = shaped(items);
  EXPECT_EQ(before.find("/row/label")->path_identifier, after.find("/row/label")->path_identifier);
  EXPECT_NE(before.find("/p/a")->path_identifier, after.find("/li/a")->path_identifier);
}

TEST(WebContent, PageTextTakesNoEditsThatWouldNotHold) {
  const auto s = shaped(kPage);
  EXPECT_EQ(s.find("/row/entry")->interfaces & iface::kEditableText, 0u);
}

}  // namespace
