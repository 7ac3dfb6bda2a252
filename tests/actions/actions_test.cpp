// The action module on a private simulated desktop: each action's path, the
// change it reports, the user's pointer and front application left alone, and
// stale targets refused with nothing posted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "actions/paths.h"
#include "cua/actions.h"
#include "cua/apps.h"
#include "cua/platform/backend.h"
#include "process.h"
#include "sim_desktop/sim_desktop.h"

namespace {

namespace a = cua::actions;
namespace p = cua::platform;
using nlohmann::json;
using namespace std::chrono_literals;

// This point lies outside both windows of the scene, so a pointer left at an action's target
// cannot be mistaken for one that was put back.
constexpr p::Point kUserPointer{5, 5};

// "Panel" (org.test.panel) behind the user's front application "Other".
json panel_scene() {
  // Element frames count from the window's corner. "Go" at {10, 40, 80, 24} in a window at 100,100
  // has its centre at 50,52 in the window and 150,152 on the screen. Tests that compute image
  // points depend on these numbers, so a moved frame must be followed there.
  const json children = json::array({
      {{"role", "AXButton"}, {"title", "Go"}, {"frame", {10, 40, 80, 24}}, {"actions", {"AXPress"}},
       {"on_press", {{{"target", "status"}, {"set", "Went"}}}}},
      {{"role", "AXStaticText"}, {"identifier", "status"}, {"value", "Idle"}, {"frame", {100, 40, 200, 24}}},
      {{"role", "AXCheckBox"}, {"title", "Wrap"}, {"value", "0"}, {"frame", {10, 70, 80, 24}}, {"actions", {"AXPress"}}},
      {{"role", "AXSlider"}, {"title", "Volume"}, {"value", "50"}, {"frame", {10, 100, 200, 24}},
       {"settable", {"AXValue"}}, {"actions", {"AXIncrement", "AXDecrement"}}},
      {{"role", "AXTextField"}, {"title", "Name"}, {"frame", {10, 130, 200, 24}}, {"settable", {"AXValue"}}},
      // A field that takes a set and keeps its text, one that takes none, a slider that keeps its value.
      {{"role", "AXTextField"}, {"title", "Remark"}, {"value", "old"}, {"frame", {220, 130, 100, 24}},
       {"settable", {"AXValue", "AXFocused"}}, {"faults", {{"ignored_sets", {"AXValue"}}}}},
      {{"role", "AXTextField"}, {"title", "Query"}, {"frame", {330, 130, 100, 24}}},
      {{"role", "AXTextField"}, {"title", "Note"}, {"frame", {440, 130, 50, 24}}, {"settable", {"AXValue", "AXFocused"}}},
      {{"role", "AXSlider"}, {"title", "Zoom"}, {"value", "1"}, {"frame", {220, 100, 100, 24}},
       {"settable", {"AXValue"}}, {"faults", {{"ignored_sets", {"AXValue"}}}}},
      {{"role", "AXStaticText"}, {"value", "Plain label"}, {"frame", {320, 40, 120, 24}}},
      {{"role", "AXScrollArea"},
       {"frame", {10, 160, 300, 200}},
       {"children",
        {{{"role", "AXStaticText"}, {"value", "Line one"}, {"frame", {12, 170, 200, 20}}},
         {{"role", "AXScrollBar"}, {"value", "0"}, {"frame", {296, 160, 14, 200}}, {"settable", {"AXValue"}}}}}},
  });
  // The window number 21 is what the tests hand to the simulator's move command. The extra pair of
  // braces around the window makes a list of one; without it the pairs would become a plain object
  // and the lookup of windows[0] would fail.
  const json panel = {{"name", "Panel"},
                      {"bundle_id", "org.test.panel"},
                      {"bundle", "Applications/Panel.app"},
                      {"running", true},
                      {"windows", {{{"number", 21}, {"title", "Panel"}, {"frame", {100, 100, 500, 400}},
                                    {"children", children}}}}};
  const json other = {{"name", "Other"},
                      {"bundle_id", "org.test.other"},
                      {"bundle", "Applications/Other.app"},
                      {"running", true},
                      {"windows", {{{"number", 22}, {"title", "Other"}, {"frame", {700, 100, 300, 200}}}}}};
  // Panel comes first, so applications[0] in the saved state is Panel. Other is the front
  // application, which means actions on Panel are tried on an application in the background.
  return {{"displays", {{{"id", 1}, {"frame", {0, 0, 1440, 900}}, {"scale", 1}}}},
          {"applications", {panel, other}},
          {"frontmost", "org.test.other"},
          {"pointer", {kUserPointer.x, kUserPointer.y}}};
}

// Each test gets its own folder, simulated desktop, installed backend and session. Most tests
// first call observe(), take an index or a point from that observation and then call act(),
// because an action is refused while the application has no current observation.
class Actions : public ::testing::Test {
 protected:
  // The order matters: the scene is written, the desktop started from it, the backend made on its
  // folder and installed, and only then the session built and asked for Panel. A failed assertion
  // here skips the test body, but TearDown still runs, and resetting an empty optional does
  // nothing.
  void SetUp() override {
    ::setenv("BRISQ_CUA_SIM_DIR", dir().c_str(), 1);
    const std::string path = tmp_.path() + "/scene.json";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the simulator reads it.
    std::ofstream(path) << panel_scene().dump();
    ASSERT_EQ(sim({"init", path}).exit_code, 0);
    backend_ = sim::make_backend(dir());
    scoped_.emplace(backend_);
    session_.emplace(1280);
    refresh_app();
  }
  // Undone in reverse: the session goes while its backend is still installed, the backend is
  // uninstalled next, and the desktop is stopped last.
  void TearDown() override {
    session_.reset();
    scoped_.reset();
    sim({"shutdown"});
    ::unsetenv("BRISQ_CUA_SIM_DIR");
  }

  // Fills app_ with a snapshot, which a relaunch of Panel outdates; the relaunch case calls this
  // again. The assertion returns from this helper only, not from the test that called it.
  void refresh_app() {
    auto app = session_->resolve("org.test.panel");
    ASSERT_TRUE(app) << app.error().display();
    app_ = *app;
  }
  testlib::RunResult sim(const std::vector<std::string>& args) { return testlib::run_sim(dir(), args); }
  // Both the backend and the simulator's commands work on this one folder, which is how a command
  // can change the desktop behind the session's back.
  std::string dir() const { return tmp_.path() + "/desk"; }

  // A helper that returns a value cannot use ASSERT, so a failure is recorded and an empty
  // observation returned; the index lookups then fail with a message of their own.
  cua::AppObservation observe() {
    auto obs = session_->get_app_state(app_, true);
    EXPECT_TRUE(obs) << obs.error().display();
    return obs ? *obs : cua::AppObservation{};
  }
  // The index the last observation gave the first control named `name`.
  std::uint32_t index_of(const cua::AppObservation& obs, std::string_view name) {
    // The first match wins, so a name used by two controls in the scene would hide the second.
    // Controls without a name compare as empty text.
    for (const auto& c : obs.controls) {
      if (c.value("name", "") == name) return c["index"].get<std::uint32_t>();
    }
    ADD_FAILURE() << "no control " << name << " in\n" << obs.text;
    return 0;
  }
  // The observation's node line holding `text` (to find unnamed elements).
  std::uint32_t index_in_text(const cua::AppObservation& obs, std::string_view text) {
    std::istringstream lines(obs.text);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(text) == std::string::npos) continue;
      // A node's line is indented with tabs and begins with its index. The conversion stops at the
      // first character that is not a digit, so two tabs followed by "14 text" give 14.
      const auto start = line.find_first_not_of('\t');
      return static_cast<std::uint32_t>(std::stoul(line.substr(start)));
    }
    ADD_FAILURE() << "no line with " << text << " in\n" << obs.text;
    return 0;
  }
  // Reads app_ at the moment of the call, so after refresh_app() the action is aimed at the new
  // process while the index may still come from the old observation.
  cua::SessionResult<a::Outcome> act(const a::Action& action) {
    return a::perform(*session_, app_, action, {}, [] { return false; });
  }
  // The whole live state: what a refused action must leave as it was.
  std::string scene_text() {
    // Tests compare this text whole, before and after, so a difference anywhere in the saved
    // desktop fails them, not just one in the target.
    std::ifstream in(dir() + "/state.json");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // A location that cannot be read becomes (-1, -1), which differs from kUserPointer, so a failed
  // reading fails the comparison instead of passing it.
  p::Point pointer() { return p::backend()->input().pointer_location().value_or(p::Point{-1, -1}); }
  std::optional<std::int32_t> front() { return p::backend()->workspace().frontmost_application_pid(); }

  // Members are destroyed from the last to the first, so the folder declared here outlives the
  // backend and the session that work in it.
  testlib::TempDir tmp_;
  std::shared_ptr<p::Backend> backend_;
  // The guard and the session are optionals because they can be built only after the desktop runs,
  // and must be dropped at a chosen moment in TearDown.
  std::optional<p::ScopedBackend> scoped_;
  std::optional<cua::LocalAppSession> session_;
  cua::AppInfo app_;
};

// Button and count keep their defaults, which makes a plain click; tests that need another kind
// change the returned value before acting.
a::Click click_on(a::Target target) {
  a::Click c;
  c.target = target;
  return c;
}

TEST_F(Actions, APlainClickOnAPressableElementPressesItWithoutTouchingTheUsersPointerOrFront) {
  const auto obs = observe();
  const auto front_before = front();
  const auto done = act(click_on(index_of(obs, "Go")));
  ASSERT_TRUE(done) << done.error().display();
  // "Go" offers AXPress, so the click needs no posted input. The status label turns from "Idle" to
  // "Went" only through the button's on_press rule, which makes that word the proof that the press
  // arrived.
  EXPECT_EQ(done->path, a::Path::Accessibility);
  EXPECT_TRUE(done->changed);
  EXPECT_NE(done->observation.text.find("Went"), std::string::npos) << done->observation.text;
  // The observation made after the action is given as a difference from the one taken before it.
  EXPECT_NE(done->observation.text.find("diff from the previous"), std::string::npos);
  EXPECT_EQ(pointer(), kUserPointer);
  EXPECT_EQ(front(), front_before);
}

TEST_F(Actions, AClickOnAnImagePointLandsOnTheElementDrawnThereAndPutsThePointerBack) {
  const auto obs = observe();
  // The check box's centre (window 100,100; box at 10,70 sized 80x24) in image pixels.
  const double scale = obs.width / 500.0;
  // The centre is 10 + 80/2 = 50 across and 70 + 24/2 = 82 down in window units. With an image
  // 1000 wide the scale is 2 and the point becomes (100, 164).
  const auto done = act(click_on(a::ImagePoint{50 * scale, 82 * scale}));
  ASSERT_TRUE(done) << done.error().display();
  // The check box offers AXPress too, yet a target given as a point is posted as input. The box
  // starts at 0, so the value 1 below shows that the click hit it.
  EXPECT_EQ(done->path, a::Path::Input);
  EXPECT_NE(done->observation.text.find("Wrap, Value: 1"), std::string::npos) << done->observation.text;
  EXPECT_EQ(pointer(), kUserPointer);
}

TEST_F(Actions, ARightClickByIndexIsPostedAtTheElementsCentre) {
  const auto obs = observe();
  a::Click right = click_on(index_of(obs, "Go"));
  // The button alone changes the path: the same index with the default button is pressed through
  // accessibility.
  right.button = p::MouseButton::Right;
  const auto done = act(right);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(done->path, a::Path::Input);
  // A right click focuses without pressing.
  EXPECT_EQ(done->observation.text.find("Went"), std::string::npos);
  EXPECT_EQ(pointer(), kUserPointer);
}

TEST_F(Actions, ElementActionsGoThroughTheAccessibilityLayer) {
  struct Case {
    std::string name;
    std::function<a::Action(const cua::AppObservation&)> action;
    std::string shown;
  };
  // The cases share one desktop and build on each other: the slider is set to 75 first, and
  // Increment then brings it to 85. Reordering them changes the expected texts.
  const std::vector<Case> cases{
      {"set a slider", [&](const auto& o) { return a::Action(a::SetValue{index_of(o, "Volume"), "75"}); }, "75"},
      {"increment", [&](const auto& o) { return a::Action(a::SecondaryAction{index_of(o, "Volume"), "Increment"}); },
       "85"},
      {"set a text field", [&](const auto& o) { return a::Action(a::SetValue{index_of(o, "Name"), "Ana"}); }, "Ana"},
      {"scroll an element's area",
       [&](const auto& o) {
         a::Scroll s;
         // The target is a label inside the scroll area, not the area itself, so the action has to
         // find the scrollable element around it. Two pages move the bar from 0 to 0.2.
         s.target = index_in_text(o, "Line one");
         s.pages = 2;
         return a::Action(s);
       },
       "scroll bar (settable, float) 0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Observed afresh for each case, because an index is looked up in the last observation only.
    const auto obs = observe();
    const auto done = act(c.action(obs));
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(done->path, a::Path::Accessibility);
    EXPECT_TRUE(done->changed);
    EXPECT_NE(done->observation.text.find(c.shown), std::string::npos) << done->observation.text;
    EXPECT_EQ(pointer(), kUserPointer);
  }
}

// A value is read back from the observation after it was set: a text field
// that kept its text, or takes no set, is typed into as a user would; a value
// that still did not take is an error that says what holds. A text field set
// holds the keyboard focus afterwards.
TEST_F(Actions, ASetValueIsReadBackAndTypedAsAUserWhereTheLayerDidNotTakeIt) {
  struct Case {
    std::string field, value;
    std::optional<a::Path> path;  // nothing: refused, saying `said` after the index
    std::string said;
  };
  // "Remark" accepts the set but still reads "old", so it ends on the input path; "Query" is not
  // settable and goes there as well. The empty "Query" case needs the one before it: the field
  // holds "planets" by then, so emptying it is a real change. "Zoom" is a slider and ends in the
  // error.
  const std::vector<Case> cases{
      {"Note", "kept", a::Path::Accessibility, ""},
      {"Remark", "noted", a::Path::Input, ""},
      {"Query", "planets", a::Path::Input, ""},
      {"Query", "", a::Path::Input, ""},
      {"Zoom", "3", std::nullopt, " did not take (set through accessibility): the value is still \"1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + " = " + c.value);
    const auto obs = observe();
    const std::uint32_t index = index_of(obs, c.field);
    const auto done = act(a::SetValue{index, c.value});
    if (!c.path) {
      ASSERT_FALSE(done);
      // The index is known only at run time, so the expected message is put together around it and
      // then compared in full.
      EXPECT_EQ(done.error().display(), "input failed: set_value on element index " + std::to_string(index) + c.said);
      continue;
    }
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(done->path, *c.path);
    EXPECT_TRUE(done->changed);
    // Reads the process's elements directly instead of trusting the observation that the action
    // itself returned.
    const auto field = cua::semantic::SemanticState::capture_pid(*app_.pid);
    ASSERT_TRUE(field);
    // Finds the first node with this title; the check against end() must come before the node is
    // used.
    const auto node = std::ranges::find(field->nodes, c.field, &cua::semantic::SemanticNode::title);
    ASSERT_NE(node, field->nodes.end());
    EXPECT_EQ(node->value, c.value);
    // The keyboard is in the field, as after typing there: Return goes to it.
    EXPECT_TRUE(node->focused);
    EXPECT_EQ(pointer(), kUserPointer);
  }
}

TEST_F(Actions, TypedTextGoesIntoTheFocusedFieldAtItsCaret) {
  const auto obs = observe();
  // Typing names no target, so the field has to hold the focus first.
  ASSERT_TRUE(act(click_on(index_of(obs, "Name"))));  // focuses it through the accessibility layer
  const auto typed = act(a::TypeText{"Ana"});
  ASSERT_TRUE(typed) << typed.error().display();
  EXPECT_EQ(typed->path, a::Path::Accessibility);
  // The second text has to join the first at the caret: "Ana" and " Lu" give "Ana Lu". Had it
  // replaced the contents, only " Lu" would remain and the search would fail.
  const auto more = act(a::TypeText{" Lu"});
  ASSERT_TRUE(more);
  EXPECT_NE(more->observation.text.find("Ana Lu"), std::string::npos) << more->observation.text;
}

TEST_F(Actions, APointScrollIsPostedAndMovesTheAreaUnderIt) {
  const auto obs = observe();
  const double scale = obs.width / 500.0;
  a::Scroll s;
  // Window point (100, 200) lies inside the scroll area, which spans 10 to 310 across and 160 to
  // 360 down. The number of pages keeps its default, and the bar goes from 0 to 0.1.
  s.target = a::ImagePoint{100 * scale, 200 * scale};
  s.direction = a::Direction::Down;
  const auto done = act(s);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(done->path, a::Path::Input);
  EXPECT_NE(done->observation.text.find("scroll bar (settable, float) 0.1"), std::string::npos)
      << done->observation.text;
  EXPECT_EQ(pointer(), kUserPointer);
}

TEST_F(Actions, ADragOnTheTitleStripMovesTheWindow) {
  const auto obs = observe();
  const double scale = obs.width / 500.0;
  // Ten units below the window's top edge is above every control, the highest of which starts at
  // 40. The drag runs 50 right and 50 down, so the window goes from 100,100 to 150,150 and keeps
  // its size.
  const auto done = act(a::Drag{{250 * scale, 10 * scale}, {300 * scale, 60 * scale}});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(done->path, a::Path::Input);
  EXPECT_TRUE(done->changed);
  // The frame is read from the simulator's own state, independent of what the action reports.
  const json state = json::parse(scene_text());
  EXPECT_EQ(state["applications"][0]["windows"][0]["frame"], json({150, 150, 500, 400}));
  EXPECT_EQ(pointer(), kUserPointer);
  // The verifying observation is the last one now: the moved window is current.
  EXPECT_TRUE(act(click_on(index_of(done->observation, "Go"))));
}

TEST_F(Actions, AnActionThatChangesNothingSaysSo) {
  // The result is not needed, but without this call the key press would be refused for lack of a
  // current observation.
  observe();
  const auto done = act(a::PressKey{"escape"});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(done->path, a::Path::Input);
  // Having no effect is not a failure: the key was posted, the action succeeded, and only the flag
  // tells that the desktop looks the same.
  EXPECT_FALSE(done->changed);
}

TEST_F(Actions, StaleOrInvalidTargetsAreRefusedWithNothingPosted) {
  struct Case {
    std::string name;
    // Runs after the observation and before the action; its assertions leave only this function,
    // not the test.
    std::function<void()> before;  // what makes the target stale
    std::function<a::Action(const cua::AppObservation&)> action;
    std::string message;
  };
  // Messages are matched as parts of the error, since some errors hold an index or an image size
  // that differs between runs. For the same reason a few entries give just the fixed end or
  // beginning.
  const std::vector<Case> cases{
      {"an index not in the observation", [] {}, [](const auto&) { return a::Action(click_on(9999u)); },
       "invalid computer-use action: element index 9999 is not in the last observation of Panel; observe it again"},
      {"a moved window", [&] { ASSERT_EQ(sim({"move", "21", "140", "100"}).exit_code, 0); },
       [&](const auto& o) { return a::Action(click_on(index_of(o, "Go"))); },
       "invalid computer-use action: the window of Panel moved, resized or closed since its last observation; "
       "observe it again"},
      {"a moved window, by point", [&] { ASSERT_EQ(sim({"move", "21", "100", "130"}).exit_code, 0); },
       [](const auto&) { return a::Action(click_on(a::ImagePoint{20, 20})); },
       "invalid computer-use action: the window of Panel moved, resized or closed since its last observation; "
       "observe it again"},
      {"a relaunched application",
       [&] {
         // Quits and starts Panel, then makes Other the front application again. app_ is renewed
         // so that the refusal comes from the observation belonging to the old process, not from
         // an outdated pid in the request.
         ASSERT_EQ(sim({"quit", "org.test.panel"}).exit_code, 0);
         ASSERT_EQ(sim({"launch", "org.test.panel"}).exit_code, 0);
         ASSERT_EQ(sim({"front", "org.test.other"}).exit_code, 0);
         refresh_app();
       },
       [&](const auto& o) { return a::Action(click_on(index_of(o, "Go"))); },
       "invalid computer-use action: application was relaunched since its last observation; observe it again: "},
      {"a point outside the image", [] {}, [](const auto&) { return a::Action(click_on(a::ImagePoint{-1, 5})); },
       "invalid computer-use action: point (-1, 5) lies outside the observed image of "},
      {"a value on a label", [] {},
       [&](const auto& o) { return a::Action(a::SetValue{index_in_text(o, "Plain label"), "x"}); },
       " is not settable"},
      {"an action the element lacks", [] {},
       [&](const auto& o) { return a::Action(a::SecondaryAction{index_of(o, "Volume"), "Show Menu"}); },
       "offers no action \"Show Menu\" (it offers: Increment, Decrement)"},
      {"a click count of four", [] {},
       [&](const auto& o) {
         // The target is a valid one, so the count is the only thing left to refuse.
         a::Click c = click_on(index_of(o, "Go"));
         c.count = 4;
         return a::Action(c);
       },
       "invalid computer-use action: click count must be 1, 2 or 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto obs = observe();
    c.before();
    // Taken after the case's own change, so moving the window or relaunching is not counted as an
    // effect of the refused action.
    const std::string scene_before = scene_text();
    const auto done = act(c.action(obs));
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().display().find(c.message), std::string::npos) << done.error().display();
    EXPECT_EQ(scene_text(), scene_before);
    // Puts the window back at its first place for the next case, whichever way this one moved it.
    ASSERT_EQ(sim({"move", "21", "100", "100"}).exit_code, 0);
  }
}

TEST_F(Actions, AnApplicationNeverObservedOrALockedScreenIsRefused) {
  // Nothing was observed yet, so the refusal comes whatever the index is.
  auto done = act(click_on(1u));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().display(), "Panel has no current app state; call get_app_state first");
  // With an observation in place, the second refusal can only be due to the lock.
  observe();
  ASSERT_EQ(sim({"lock"}).exit_code, 0);
  done = act(a::TypeText{"x"});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().display(), "Computer Use paused because the interactive login session is locked");
}

TEST_F(Actions, APasteLeavesTheUsersClipboardAsItWas) {
  ASSERT_EQ(sim({"clipboard", "set", "mine"}).exit_code, 0);
  const auto obs = observe();
  // The paste goes to whatever holds the focus, so the field is clicked first.
  ASSERT_TRUE(act(click_on(index_of(obs, "Name"))));
  const auto done = act(a::Paste{"<b>Pasted</b>", a::PasteFormat::Html});
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_NE(done->observation.text.find("Pasted"), std::string::npos) << done->observation.text;
  // Asked from the simulator after the action returned: the pasted text was in the field, and the
  // clipboard holds the user's text again.
  EXPECT_NE(sim({"clipboard", "show"}).out.find("mine"), std::string::npos);
}

TEST_F(Actions, APasteWhoseClipboardCannotBeJournaledIsRefusedBeforeAnythingChanges) {
  ASSERT_EQ(sim({"clipboard", "set", "mine"}).exit_code, 0);
  const auto obs = observe();
  ASSERT_TRUE(act(click_on(index_of(obs, "Name"))));
  // Taken after the click, so the focus it moved is not counted as a change made by the paste.
  const std::string before = scene_text();
  ASSERT_TRUE(app_.pid);
  // Calls the paste function itself because act() has no way to choose the journal's folder. The
  // folder named here does not exist, so the journal cannot be written.
  const auto done = a::paste(*app_.pid, a::PasteFormat::Text, "Pasted", [] { return false; },
                             tmp_.path() + "/no such folder");
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find("clipboard journal"), std::string::npos) << done.error();
  EXPECT_EQ(scene_text(), before);
}

TEST_F(Actions, WhatTheUsersPolicyDoesNotAllowIsRefusedBeforeAnythingIsPosted) {
  const auto obs = observe();
  const auto go = index_of(obs, "Go");
  struct Case {
    const char* name;
    cua::AppRisk risk;
    cua::apps::UsePolicy policy;
    std::optional<std::string> refusal;
  };
  // The first list of a policy admits elevated applications, the second limits use to those
  // listed. Being in the first does not lift Forbidden. Entries match by name, as "Panel" does, or
  // by identifier.
  const std::vector<Case> cases{
      {"forbidden", cua::AppRisk::Forbidden, {{app_.id}, {}}, "application is not allowed for Computer Use: Panel"},
      {"elevated", cua::AppRisk::Elevated, {}, "Panel is an elevated-risk application; the user must start the "
                                               "server with --allow-elevated " + app_.id + " to let it be used"},
      {"elevated and allowed", cua::AppRisk::Elevated, {{"Panel"}, {}}, std::nullopt},
      {"not the one named", cua::AppRisk::Normal, {{}, {"org.example.other"}},
       "Panel is not among the applications this server was started for (--only)"},
      {"named", cua::AppRisk::Normal, {{}, {app_.id}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The risk is changed on a copy, so app_ keeps its own for the next case.
    auto app = app_;
    app.risk = c.risk;
    const std::string before = scene_text();
    const auto done = a::deliver(*session_, app, click_on(go), c.policy, [] { return false; });
    if (!c.refusal) {
      // An allowed click really acts and renews the observation. The index taken before the loop
      // is used again by later cases, which works as long as a press on "Go" leaves the order of
      // elements alone.
      EXPECT_TRUE(done) << done.error().display();
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().display(), "invalid computer-use action: " + *c.refusal);
    EXPECT_EQ(scene_text(), before);
  }
}

// Which way a plain click goes, by the element's role and the control it lies inside.
TEST(ClickPaths, MenuItemsAndPopupRowsAreClickedByPointerTheRestPressed) {
  struct Case {
    // Nodes are listed parent first, so a node lies inside the nearest earlier node of smaller
    // depth. A row at depth 3 after a list at 2 and a pop-up button at 1 is inside the pop-up; a
    // row at depth 1 is its neighbour.
    std::vector<std::pair<std::string, int>> chain;  // role and depth, from the window down to the target
    a::detail::ClickPath path;
  };
  using enum a::detail::ClickPath;
  const std::vector<Case> cases{
      {{{"AXWindow", 0}, {"AXMenuBar", 1}, {"AXMenuItem", 2}}, Pointer},
      {{{"AXWindow", 0}, {"AXPopUpButton", 1}, {"AXList", 2}, {"AXRow", 3}}, Pointer},
      {{{"AXWindow", 0}, {"AXComboBox", 1}, {"AXList", 2}, {"AXRow", 3}}, Pointer},
      {{{"AXWindow", 0}, {"AXTable", 1}, {"AXRow", 2}}, Accessibility},
      {{{"AXWindow", 0}, {"AXPopUpButton", 1}, {"AXRow", 1}}, Accessibility},  // beside it, not inside
      {{{"AXWindow", 0}, {"AXButton", 1}}, Accessibility},
  };
  for (const auto& c : cases) {
    cua::semantic::SemanticState state;
    for (const auto& [role, depth] : c.chain) {
      cua::semantic::SemanticNode node;
      node.role = role;
      node.depth = depth;
      state.nodes.push_back(node);
    }
    // Names the last two roles of the chain, so every chain needs at least two entries.
    SCOPED_TRACE(c.chain.back().first + " after " + c.chain[c.chain.size() - 2].first);
    EXPECT_EQ(a::detail::click_path(state, state.nodes.back()), c.path);
  }
}

TEST(Keys, NamesAndAliasesFoldIntoThePlatformsKeysAndUnknownOnesAreRefused) {
  struct Case {
    std::string text;
    std::optional<p::KeyCombination> combo;
  };
  // "+" is both separator and key: "ctrl++" is Control with "+", and "+" alone is the key itself,
  // while "cmd+" has no key and "ctrl++a" has something left over. Key names lose their case, as
  // "Return" becomes "return", but a single character keeps it, as in "cmd+A".
  const std::vector<Case> cases{
      {"ctrl+s", p::KeyCombination{"s", {p::Modifier::Control}}},
      {"shift+Tab", p::KeyCombination{"tab", {p::Modifier::Shift}}},
      {"Return", p::KeyCombination{"return", {}}},
      {"KP_Enter", p::KeyCombination{"return", {}}},
      {"cmd+A", p::KeyCombination{"A", {p::Modifier::Command}}},
      {"ctrl+comma", p::KeyCombination{",", {p::Modifier::Control}}},
      {"ctrl+,", p::KeyCombination{",", {p::Modifier::Control}}},
      {"Control+Shift+period", p::KeyCombination{".", {p::Modifier::Control, p::Modifier::Shift}}},
      {"ctrl+plus", p::KeyCombination{"+", {p::Modifier::Control}}},
      {"ctrl++", p::KeyCombination{"+", {p::Modifier::Control}}},
      {"+", p::KeyCombination{"+", {}}},
      {"Page_Up", p::KeyCombination{"pageup", {}}},
      {"Next", p::KeyCombination{"pagedown", {}}},
      {"BackSpace", p::KeyCombination{"delete", {}}},
      {"space", p::KeyCombination{" ", {}}},
      {"alt+F4", p::KeyCombination{"f4", {p::Modifier::Option}}},
      {"é", p::KeyCombination{"é", {}}},
      {"hyper+a", std::nullopt},
      {"ctrl+frobnicate", std::nullopt},
      {"cmd+", std::nullopt},
      {"ctrl++a", std::nullopt},
      {"+a", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = a::parse_key(c.text);
    // Both sides must agree on success before either is opened; a mismatch ends the test here.
    ASSERT_EQ(parsed.has_value(), c.combo.has_value());
    if (!parsed) {
      // The error quotes the text exactly as it was given; the rest of the explanation is left
      // open.
      EXPECT_TRUE(parsed.error().starts_with("invalid key: " + c.text + " (a key is one character")) << parsed.error();
      continue;
    }
    EXPECT_EQ(parsed->key, c.combo->key);
    EXPECT_EQ(parsed->modifiers, c.combo->modifiers);
  }
}

}  // namespace
