// Each label once: a control's text child that repeats its name is left out,
// and a nameless control is named by its one text child.
#include <gtest/gtest.h>

#include "semantic/capture_parts.h"

namespace {

namespace sem = cua::semantic;

// One node in short form. The tree is a flat list in which a deeper line belongs to the nearest
// shallower line above it, so order and depth together say what is inside what.
struct Line {
  int depth;
  std::string role, title, value;
};

// Sets just these four fields and leaves the rest at their defaults. The input and the expected
// list both come through here, so a field that a fold starts to change must be added here and to
// the checks below before a case can notice it.
std::vector<sem::SemanticNode> nodes_of(const std::vector<Line>& lines) {
  std::vector<sem::SemanticNode> nodes;
  for (const auto& l : lines) {
    sem::SemanticNode n;
    n.depth = l.depth;
    n.role = l.role;
    n.title = l.title;
    n.value = l.value;
    nodes.push_back(n);
  }
  return nodes;
}

TEST(LabelFolding, ARepeatedLabelIsSaidOnceAndANamelessControlTakesItsOnlyText) {
  struct Case {
    const char* what;
    std::vector<Line> before, after;
  };
  // Each case gives the list before and after the fold. In the first, the button's title "4 4"
  // shrinks to "4" and the text child "4" goes. Depths may skip levels, as from 0 to 4 there; the
  // text at 5 still counts as the button's child.
  const std::vector<Case> cases{
      {"GTK 4's button named twice over",
       {{0, "AXWindow", "Calc", ""}, {4, "AXButton", "4 4", ""}, {5, "AXStaticText", "", "4"}},
       {{0, "AXWindow", "Calc", ""}, {4, "AXButton", "4", ""}}},
      {"a menu item's label goes, its shortcut stays",
       {{1, "AXMenuItem", "Save", ""}, {2, "AXStaticText", "", "Save"}, {2, "AXStaticText", "", "Ctrl+S"}},
       {{1, "AXMenuItem", "Save", ""}, {2, "AXStaticText", "", "Ctrl+S"}}},
      {"a nameless button and its one text",
       {{1, "AXButton", "", ""}, {2, "AXStaticText", "", "π"}, {1, "AXButton", "=", ""}},
       {{1, "AXButton", "π", ""}, {1, "AXButton", "=", ""}}},
      {"a nameless button with two texts keeps both",
       {{1, "AXButton", "", ""}, {2, "AXStaticText", "", "x"}, {2, "AXStaticText", "", "2"}},
       {{1, "AXButton", "", ""}, {2, "AXStaticText", "", "x"}, {2, "AXStaticText", "", "2"}}},
      {"a group is no control",
       {{1, "AXGroup", "Save", ""}, {2, "AXStaticText", "", "Save"}},
       {{1, "AXGroup", "Save", ""}, {2, "AXStaticText", "", "Save"}}},
      {"other words stay",
       {{1, "AXButton", "Open", ""}, {2, "AXStaticText", "", "Open file"}},
       {{1, "AXButton", "Open", ""}, {2, "AXStaticText", "", "Open file"}}},
      {"a text with children of its own stays",
       {{1, "AXButton", "Go", ""}, {2, "AXStaticText", "", "Go"}, {3, "AXImage", "", ""}},
       {{1, "AXButton", "Go", ""}, {2, "AXStaticText", "", "Go"}, {3, "AXImage", "", ""}}},
      {"a text beside the control, not in it",
       {{1, "AXButton", "OK", ""}, {1, "AXStaticText", "", "OK"}},
       {{1, "AXButton", "OK", ""}, {1, "AXStaticText", "", "OK"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto nodes = nodes_of(c.before);
    // The fold edits the vector in place, erasing nodes as well as renaming them.
    sem::fold_repeated_labels(nodes);
    const auto expected = nodes_of(c.after);
    // Stops the test on a different count, since the loop below indexes both lists by the same i
    // and would run past the end of a shorter expected list.
    ASSERT_EQ(nodes.size(), expected.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      EXPECT_EQ(nodes[i].role, expected[i].role) << i;
      EXPECT_EQ(nodes[i].title, expected[i].title) << i;
      EXPECT_EQ(nodes[i].value, expected[i].value) << i;
      // Nodes that stay must keep their depth, even when a neighbour has been removed.
      EXPECT_EQ(nodes[i].depth, expected[i].depth) << i;
    }
  }
}

}  // namespace

namespace {

// The bar holds File and Edit, and the group Calc repeats both. The repeats go, and New goes with
// its File, while the button Sum in the same group stays. The group Other has File without Edit
// and keeps it.
TEST(LabelFolding, AMenuBarListedTwiceIsShownOnce) {
  auto nodes = nodes_of({{0, "AXWindow", "Calc", ""},
                         {1, "AXMenuBar", "", ""},
                         {2, "AXMenuBarItem", "File", ""},
                         {2, "AXMenuBarItem", "Edit", ""},
                         {1, "AXGroup", "Calc", ""},
                         {2, "AXMenuBarItem", "File", ""},
                         {3, "AXMenuItem", "New", ""},
                         {2, "AXMenuBarItem", "Edit", ""},
                         {2, "AXButton", "Sum", ""},
                         {1, "AXGroup", "Other", ""},
                         {2, "AXMenuBarItem", "File", ""}});
  sem::fold_repeated_menu_bars(nodes);
  std::vector<std::string> left;
  for (const auto& n : nodes) left.push_back(n.role + " " + n.title);
  // Role and title are joined with a space, so the untitled bar reads "AXMenuBar " with a trailing
  // space.
  EXPECT_EQ(left, (std::vector<std::string>{"AXWindow Calc", "AXMenuBar ", "AXMenuBarItem File", "AXMenuBarItem Edit",
                                            "AXGroup Calc", "AXButton Sum", "AXGroup Other",
                                            "AXMenuBarItem File"}));
}

}  // namespace

namespace {

TEST(SelectionSentence, SaysTheSelectedTextOrTheCaretsLineAndColumn) {
  struct Case {
    std::string value;
    std::optional<cua::platform::Range> selection;
    std::string said;
  };
  const std::vector<Case> cases{
      {"one\ntwo\nthree", cua::platform::Range{4, 3}, "Selected in 7: \"two\""},
      {"one\ntwo\nthree", cua::platform::Range{10, 0}, "The caret in 7 is on line 3, column 3"},
      {"one\ntwo", cua::platform::Range{0, 0}, "The caret in 7 is on line 1, column 1"},
      {"é\nàb", cua::platform::Range{3, 1}, "Selected in 7: \"b\""},  // characters, not bytes
      {"abc", cua::platform::Range{1, 99}, "Selected in 7: \"bc\""},  // cut at the text's end
      {"abc", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    sem::SemanticNode node;
    // The sentences above quote this ID as "in 7".
    node.id = 7;
    node.value = c.value;
    node.selection = c.selection;
    EXPECT_EQ(sem::selection_sentence(node), c.said) << c.value;
  }
}

}  // namespace

namespace {

TEST(LabelFolding, AnIconButtonIsNamedByItsTooltip) {
  struct Case {
    std::string role, title, description, help;
    // An empty named means that the title should stay as it was; help_left is the full help text
    // expected afterwards.
    std::string named, help_left;
  };
  const std::vector<Case> cases{
      {"AXButton", "", "", "Clear Display [Escape]", "Clear Display [Escape]", ""},
      {"AXButton", "Close", "", "Close the window", "Close", "Close the window"},
      {"AXButton", "", "Undo", "Undo [Ctrl+Z]", "", "Undo [Ctrl+Z]"},  // its description names it
      {"AXGroup", "", "", "A panel", "", "A panel"},                     // no control
  };
  for (const auto& c : cases) {
    sem::SemanticNode n;
    n.role = c.role;
    n.title = c.title;
    n.description = c.description;
    n.help = c.help;
    std::vector<sem::SemanticNode> nodes{n};
    // A tooltip that becomes the title is taken out of help, so it isn't said twice. The call
    // changes the copy in the vector, so the checks read nodes[0] and not n.
    sem::name_by_tooltip(nodes);
    EXPECT_EQ(nodes[0].title, c.named.empty() ? c.title : c.named) << c.help;
    EXPECT_EQ(nodes[0].help, c.help_left) << c.help;
  }
}

}  // namespace
