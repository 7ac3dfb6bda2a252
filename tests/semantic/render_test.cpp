/*
 * Checks the text made from a captured window, from whole trees down to single lines. The Golden
 * tests load a simulated scene, capture it by process ID and compare the tracker's answer with a
 * stored text. A tracker remembers what it last showed, so the order of calls matters: a first
 * look gives the full tree, an equal one the unchanged answer, and a changed one a diff. The
 * remaining tests need no scene and hand nodes or line maps straight to the rendering functions.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "cua/semantic.h"
#include "fake_ax.h"
#include "sim_scene.h"

namespace semtest {
namespace {

namespace sem = cua::semantic;
using sem::SemanticNode;
using sem::SemanticState;

// Stored texts hold "pid PID" because the process ID is known only after loading. The first match,
// 7 characters long, is replaced; a text without it comes back as it was.
std::string with_pid(std::string text, std::int32_t pid) {
  const auto at = text.find("pid PID");
  if (at != std::string::npos) text.replace(at, 7, "pid " + std::to_string(pid));
  return text;
}

class Golden : public SimScene {
 protected:
  SemanticState capture(std::int32_t pid) {
    auto s = SemanticState::capture_pid(pid);
    // EXPECT and not ASSERT, because a gtest ASSERT can't be used in a function that returns a
    // value. After a failed capture the test goes on with an empty state.
    EXPECT_TRUE(s) << s.error().message;
    return s ? std::move(*s) : SemanticState{};
  }
};

TEST_F(Golden, FullTree) {
  const std::int32_t pid = load("full.json");
  SemanticState s = capture(pid);
  // A fresh tracker has nothing to compare with, so it gives the whole tree.
  sem::SemanticTracker tracker;
  EXPECT_EQ(tracker.observe_region(s, false), with_pid(read_fixture("full.txt"), pid));
}

TEST_F(Golden, TruncatedValues) {
  const std::int32_t pid = load("long_value.json");
  SemanticState s = capture(pid);
  sem::SemanticTracker tracker;
  EXPECT_EQ(tracker.observe_region(s, false), with_pid(read_fixture("long_value.txt"), pid));
}

TEST_F(Golden, UnchangedThenDiffThenFullOnDemand) {
  const std::int32_t pid = load("diff_before.json");
  // One tracker serves all four looks below; a new one would give the full tree each time.
  sem::SemanticTracker tracker;
  SemanticState first = capture(pid);
  EXPECT_EQ(tracker.observe_region(first, false), with_pid(read_fixture("diff_before.txt"), pid));
  EXPECT_TRUE(tracker.lines_changed());
  SemanticState again = capture(pid);
  // The revision depends on what was captured, not on the capture itself, so two looks at an
  // unchanged scene agree.
  EXPECT_EQ(again.revision(), first.revision());
  EXPECT_EQ(tracker.observe_region(again, false), read_fixture("unchanged.txt"));
  EXPECT_FALSE(tracker.lines_changed()) << "the answer's flag would disagree with its text";

  edit_state([](nlohmann::json& state) {
    auto& buttons = state["applications"][0]["windows"][0]["children"];
    // Erases from the highest index down, so that no removal shifts an index still to come. Index
    // 1, renamed next, lies below them all.
    for (const int index : {8, 5, 4, 3}) buttons.erase(static_cast<std::size_t>(index));
    buttons[1]["title"] = "Two renamed";
    buttons.push_back({{"role", "AXButton"}, {"title", "New"}, {"frame", {10, 300, 60, 20}}});
  });
  SemanticState changed = capture(pid);
  EXPECT_NE(changed.revision(), first.revision());
  EXPECT_EQ(tracker.observe_region(changed, false), read_fixture("diff.txt"));
  EXPECT_TRUE(tracker.lines_changed());
  // disable_diff always gives the whole tree, with the IDs kept.
  SemanticState full = capture(pid);
  const std::string text = tracker.observe_region(full, true);
  EXPECT_TRUE(text.starts_with("Window: \"Diff\", App: pid " + std::to_string(pid) + ".\n")) << text;
  // New has ID 10 although four buttons are gone: freed IDs aren't handed out again, so an old ID
  // can't come to mean another control.
  EXPECT_NE(text.find("\n\t10 button New\n"), std::string::npos) << text;
}

TEST_F(Golden, SlowApplicationIsBoundedByTheMessagingTimeout) {
  nlohmann::json scene = nlohmann::json::parse(read_fixture("diff_before.json"));
  auto& buttons = scene["applications"][0]["windows"][0]["children"];
  // A single call that waited this out would take 60 s, twice the limit checked below.
  buttons[2]["faults"] = {{"slow_ms", 60000}};
  const std::int32_t pid = load_scene(scene);
  const auto start = std::chrono::steady_clock::now();
  SemanticState s = capture(pid);
  // A handful of calls on the slow element, each cut at 0.2 s: far below one
  // unbounded call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // The capture still succeeds: the slow button is missing, and the flag and the reason say so.
  EXPECT_TRUE(s.snapshot_incomplete);
  EXPECT_NE(std::find(s.reasons.begin(), s.reasons.end(), "ax_header_read_failed"), s.reasons.end());
  EXPECT_EQ(s.nodes.size(), 9u);  // the window and eight answering buttons
}

// Node lines built by hand: one property each.
SemanticNode line_node(const std::string& role) {
  SemanticNode n;
  n.role = role;
  // The ID 7, and depth 1 with its one tab, open most of the expected lines below.
  n.id = 7;
  n.depth = 1;
  n.enabled = sem::Tri::True;
  return n;
}

TEST(NodeLine, EveryStep) {
  // Each case changes a plain enabled button and gives its whole line. The indent stops growing
  // before depth 15. Labels have runs of white space reduced to one space and double quotes turned
  // into single ones, but a value with a tab, backslash or control character is written as a JSON
  // string, so nothing in it is lost. A description equal to the title is said once. AXPress and
  // AXShowMenu aren't listed as secondary actions, except that a native menu entry does show its
  // menu action.
  const std::vector<std::pair<std::function<void(SemanticNode&)>, std::string>> cases = {
      {[](auto& n) { n.depth = 15; }, "\t\t\t\t\t\t\t\t\t\t\t\t7 button"},
      {[](auto& n) { n.depth = 0; n.title = "OK"; }, "7 button OK"},
      {[](auto& n) { n.enabled = sem::Tri::False; }, "\t7 button (disabled)"},
      {[](auto& n) { n.enabled = sem::Tri::Unknown; n.value_settable = true; }, "\t7 button (settable)"},
      {[](auto& n) { n.role = "AXSearchField"; n.value_settable = true; n.value = "q"; },
       "\t7 text field (settable, string) Value: q"},
      {[](auto& n) { n.role = "AXScrollBar"; n.value = "1"; n.help = "h"; }, "\t7 scroll bar 1, Help: h"},
      {[](auto& n) { n.role = "AXSlider"; n.title = "Vol"; n.value = " 0.5\r\n"; }, "\t7 slider Vol 0.5"},
      {[](auto& n) { n.value = "a\tb"; }, "\t7 button Value (JSON string): \"a\\tb\""},
      {[](auto& n) { n.value = "back\\slash"; }, "\t7 button Value (JSON string): \"back\\\\slash\""},
      {[](auto& n) { n.value = "c1\u0085"; }, "\t7 button Value (JSON string): \"c1\u0085\""},
      {[](auto& n) { n.title = " Two\n\n words  \"q\" "; }, "\t7 button Two words 'q'"},
      {[](auto& n) { n.description = "Closes"; }, "\t7 button Closes"},
      {[](auto& n) { n.role = "AXImage"; n.title = "T"; n.description = "D"; },
       "\t7 element T, Description: D"},
      {[](auto& n) { n.role = "AXImage"; n.title = "Same"; n.description = "Same"; }, "\t7 element Same"},
      {[](auto& n) { n.role = "AXCheckBox"; n.description = "D"; n.value = "D"; }, "\t7 checkbox Value: D"},
      {[](auto& n) { n.placeholder = "Type  here"; n.identifier = "x"; }, "\t7 button Placeholder: Type here, ID: x"},
      {[](auto& n) { n.identifier = "a  b"; n.automation_identifier = "a  b"; }, "\t7 button ID: a b"},
      {[](auto& n) { n.url = " https://x.org/\"q\" "; }, "\t7 button URL: https://x.org/'q'"},
      {[](auto& n) { n.actions = {"AXPress", "AXRaise", "AXZoomWindow", "AXScrollDownByPage", "AXShowMenu", "AXFancy", "Custom"}; },
       "\t7 button Secondary Actions: Raise, zoom the window, Scroll Down, Fancy, Custom"},
      {[](auto& n) { n.native_menu_index_only = true; n.title = "File"; n.actions = {"AXShowMenu", "AXPick"}; },
       "\t7 button [native-menu-index-only] File, Secondary Actions: Show Menu"},
      {[](auto& n) { n.text_content = "Hi\r\nthere"; n.value = "Hi\r\nthere"; n.role_description = "label"; },
       "\t7 text Hi\nthere"},
  };
  for (const auto& [build, expected] : cases) {
    SemanticNode n = line_node("AXButton");
    build(n);
    EXPECT_EQ(sem::render_node_line(n), expected);
  }
}

TEST(NodeLine, ExactIdNeedsAValidChainAndAMatchingIdentifier) {
  SemanticNode n = line_node("AXButton");
  n.element = FakeAx::element(1);
  n.identifier = "a  b";
  n.automation_identifier = "a  b";
  // The chain starts at the node's own element and ends at the application. Without one, the same
  // two identifiers in the table above give just the ID.
  n.live_chain = {{n.element, "AXButton", "", std::nullopt}, {FakeAx::element(0), "AXApplication", "", std::nullopt}};
  // The plain ID has lost one of its two spaces, so the exact form keeps the text needed to match
  // it.
  EXPECT_EQ(sem::render_node_line(n), "\t7 button ID: a b, Exact ID JSON: \"a  b\"");
  n.automation_identifier = "other";
  EXPECT_EQ(sem::render_node_line(n), "\t7 button ID: a b");
}

TEST(NodeLine, RoleLabels) {
  // Role, subrole, role description and the expected label. A role description wins after
  // trimming, so " close " gives "close" and not a label made from the subrole. AXOutline has no
  // label of its own and falls back to "element".
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"AXWindow", "AXDialog", "", "dialog"},
      {"AXWindow", "AXStandardWindow", "", "standard window"},
      {"AXButton", "AXZoomButton", "", "full screen button"},
      {"AXButton", "AXDecrementPage", "", "decrement page button"},
      {"AXButton", "AXCloseButton", " close ", "close"},
      {"AXWebArea", "", "", "HTML content"},
      {"AXSearchField", "", "", "text field"},
      {"AXValueIndicator", "", "", "value indicator"},
      {"AXOutline", "", "", "element"},
  };
  for (const auto& [role, subrole, description, label] : cases) {
    SemanticNode n;
    n.role = role;
    n.subrole = subrole;
    n.role_description = description;
    EXPECT_EQ(sem::role_label(n), label) << role << subrole;
  }
}

TEST(Diff, RemovedRunsAndOrder) {
  SemanticState s;
  s.window_title = "W";
  s.nodes.resize(2);
  s.nodes[0].id = 12;
  s.nodes[1].id = 3;
  s.nodes[1].focused = true;
  // Lines by ID. Of the old IDs, 3 and 12 remain, so the removed ones form the runs 1-2 and 5-7; 4
  // was never there and isn't reported. ID 12 has the same line in both and is left out.
  const std::map<std::uint32_t, std::string> previous = {
      {1, "a"}, {2, "b"}, {3, "\told"}, {5, "x"}, {6, "y"}, {7, "z"}, {12, "same"}};
  const std::map<std::uint32_t, std::string> current = {{3, "\tnew"}, {12, "same"}, {40, "added"}};
  // The last words of the expected text aren't a remark that the focus moved: "new" is the line of
  // the focused node 3 without its tab.
  EXPECT_EQ(sem::render_diff(s, previous, current),
            "The following is a diff from the previous accessibility tree for Window: \"W\" with ~ and + "
            "representing changed and added elements, respectively. Removed elements are summarized by ID range.\n"
            "~\tnew\n+added\nRemoved element IDs: 1-2, 5-7\nThe focused UI element is new");
}

}  // namespace
}  // namespace semtest
