// What an action's answer says happened: windows that opened or closed, the
// focus, the tree's diff, or nothing at all.
#include <gtest/gtest.h>

#include "answers.h"

namespace {

using cua::semantic::WindowName;
namespace p = cua::platform;

// Stands in for a real element reference: identity is the integer alone, so two separately
// allocated objects with the same id are the same element.
struct FakeRef : p::ElementRef {
  explicit FakeRef(int which) : id(which) {}
  int id;
  [[nodiscard]] bool same_element(const p::ElementRef& other) const override {
    // The pointer form of the cast yields null for another kind of reference, which then compares
    // unequal instead of throwing.
    const auto* o = dynamic_cast<const FakeRef*>(&other);
    return o != nullptr && o->id == id;
  }
  // Built from the id alone, so that references equal under same_element also hash equal.
  [[nodiscard]] std::size_t element_hash() const override { return static_cast<std::size_t>(id); }
};

p::Element element(int id) { return p::Element(std::make_shared<FakeRef>(id)); }

// The third field marks the observed window. This entry and kMainBehind share element 1 and differ
// only in that flag, so a window going behind a dialog must be reported neither as closed nor as
// opened.
const WindowName kMain{"notes.txt - Editor", "window", true, element(1)};
const WindowName kMainBehind{"notes.txt - Editor", "window", false, element(1)};
const WindowName kSaveAs{"Save As", "dialog", true, element(2)};
const WindowName kPalette{"Palette", "window", false, element(3)};

cua::actions::Outcome outcome(bool changed, bool tree_changed, std::string diff) {
  cua::actions::Outcome o;
  o.changed = changed;
  o.tree_changed = tree_changed;
  o.observation.text = std::move(diff);
  return o;
}

TEST(Outcome, TheAnswerSaysWhatChanged) {
  // The state before the action in each case of the table; a case that passes it again as the
  // state after leaves windows, focus and selection as they were.
  const mcp::Surroundings editing{"area", "4 text entry area (settable, string)", {kMain}};
  struct Case {
    const char* name;
    mcp::Surroundings after;
    cua::actions::Outcome outcome;
    std::string text;
  };
  // The expected texts fix the order: windows, focus, the diff, then the selection. The sentence
  // about picture or place is expected only when changed is true, tree_changed is false and no
  // window, focus or selection line accounts for the change.
  const Case cases[] = {
      {"nothing", editing, outcome(false, false, "There has been no change"), "no visible change"},
      {"a value", editing, outcome(true, true, "~4 text entry area Value: hi"), "~4 text entry area Value: hi"},
      {"a dialog opened over the window",
       {"name", "9 text field Name", {kSaveAs, kMainBehind}},
       outcome(true, true, "+8 dialog Save As"),
       "A window opened: \"Save As\" (dialog); it is now the observed window\n"
       "The focus is now on 9 text field Name\n+8 dialog Save As"},
      {"a window opened behind",
       {"area", "4 text entry area (settable, string)", {kMain, kPalette}},
       outcome(true, false, "There has been no change"),
       "A window opened: \"Palette\" (window); observe it with get_app_state and window \"Palette\"\n"
       "There has been no change"},
      {"the focus moved", {"button", "5 button Save", {kMain}}, outcome(true, false, "There has been no change"),
       "The focus is now on 5 button Save\nThere has been no change"},
      {"only the picture", editing, outcome(true, false, "There has been no change"),
       "There has been no change\nThe window's picture or place changed."},
      {"the selection", {"area", "4 text entry area (settable, string)", {kMain}, "Selected in 4: \"two\""},
       outcome(true, false, "There has been no change"), "There has been no change\nSelected in 4: \"two\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mcp::outcome_text(editing, c.after, c.outcome), c.text);
  }
  // A dialog that closes gives the focus back to the window.
  const mcp::Surroundings in_dialog{"name", "9 text field Name", {kSaveAs, kMainBehind}};
  // The main window passes from behind to observed with the same element, so only the dialog
  // yields a window line.
  EXPECT_EQ(mcp::outcome_text(in_dialog, editing, outcome(true, true, "+0 window")),
            "A window closed: \"Save As\" (dialog)\nThe focus is now on 4 text entry area (settable, string)\n"
            "+0 window");
}

TEST(Outcome, AnObservationNamesTheOtherWindowsFirst) {
  EXPECT_EQ(mcp::observation_text({"", "", {kMain}}, "Window: \"notes.txt - Editor\""),
            "Window: \"notes.txt - Editor\"");
  // The observed window, Save As, is left out of the list; the other two keep their given order.
  EXPECT_EQ(mcp::observation_text({"", "", {kSaveAs, kMainBehind, kPalette}}, "Window: \"Save As\""),
            "Other windows: \"notes.txt - Editor\" (window), \"Palette\" (window) (observe one with get_app_state "
            "and its title as window).\nWindow: \"Save As\"");
}

}  // namespace

namespace {

// The metadata notice: in an observation when this application's last
// observation did not show the same one; never in an action's answer, whose
// reasons change from call to call.
TEST(Notices, TheNoticeIsSaidInObservationsWhenItChangedAndNeverInActionAnswers) {
  // One object serves all the calls below, so their order matters: each observation changes what
  // the next one for "app" is compared with.
  mcp::RepeatedNotices notices;
  const std::string a = "Observation metadata status: A", b = "Observation metadata status: B";
  // The notice goes in twice, as the last line of the text and by itself. When it is dropped, the
  // line feed before it goes too.
  const auto observe = [&](const std::string& notice) {
    return notices.without_repeats("app", "Window: \"W\".\n" + notice, notice);
  };
  const auto act = [&](const std::string& notice) {
    return notices.in_action_answer("app", "~1 button OK\n" + notice, notice);
  };
  EXPECT_EQ(observe(a), "Window: \"W\".\n" + a);
  EXPECT_EQ(act(b), "~1 button OK");
  EXPECT_EQ(observe(a), "Window: \"W\".");  // the last observation said A, whatever the action in between
  EXPECT_EQ(act(a), "~1 button OK");
  // B is new here although an action's answer already carried it, since only observations count.
  EXPECT_EQ(observe(b), "Window: \"W\".\n" + b);
  // Notices are remembered per application: A is said in full for "other" though "app" has shown
  // it.
  EXPECT_EQ(notices.without_repeats("other", "Window: \"X\".\n" + a, a), "Window: \"X\".\n" + a);
}

}  // namespace
