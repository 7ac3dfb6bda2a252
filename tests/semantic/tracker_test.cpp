/*
 * Builds small accessibility trees by hand in a fake backend, captures them with
 * SemanticState::capture_pid, and checks what comes out: nodes, reasons, ids, revisions and
 * whether an observed window still stands. The desk below sets up an application with one window,
 * and the tests then edit its element table directly, so a change made after a capture is what the
 * next capture or window_coherence call reads. The fake also records which attributes were asked
 * for, which lets tests prove that a value was not even read. Ids are given by a separate
 * SemanticTracker, which must outlive the captures it is to number alike.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "cua/semantic.h"
#include "fake_ax.h"

namespace semtest {
namespace {

namespace sem = cua::semantic;
using sem::SemanticState;
using sem::SemanticTracker;

p::Value str(const std::string& s) { return p::Value(s); }
// Attributes such as AXParent and AXFocusedWindow hold element references, not the fake's integer
// ids, so an id is wrapped here before it is stored.
p::Value elem(int id) { return p::Value(FakeAx::element(id)); }

// An application with one window, installed as the process's backend.
struct FakeDesk {
  // The order of these members matters, because they are initialised from top to bottom: the scope
  // and the reference need the backend, and add_window needs both f and app. On destruction the
  // scope ends before this pointer lets go of the backend.
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  p::ScopedBackend scoped{backend};
  FakeAx& f = backend->ax;
  int app = f.add("AXApplication");
  int window = add_window("Doc", p::Rect{100, 50, 400, 300});

  // The new window takes the focus and becomes the sole entry of AXWindows. A test with several
  // windows therefore has to set the focus and the list itself after its last call, or the
  // application seems to have just the newest one.
  int add_window(const std::string& title, p::Rect frame) {
    const int w = f.add("AXWindow");
    f.set(w, "AXSubrole", str("AXStandardWindow"));
    f.set(w, "AXTitle", str(title));
    f.frame(w, frame);
    f.link(app, w);
    f.set(app, "AXFocusedWindow", elem(w));
    f.set(app, "AXWindows", p::Value(p::Array{{elem(w)}}));
    return w;
  }
  // A titled element under `parent` with a frame inside the window.
  int add(int parent, const std::string& role, const std::string& title = "") {
    const int n = f.add(role);
    // Without a title the attribute stays absent instead of holding an empty string, which is how
    // the tests make an unlabelled element.
    if (!title.empty()) f.set(n, "AXTitle", str(title));
    // Siblings share this frame, so tests tell them apart by title or order. It lies inside the
    // default window, which spans 100 to 500 across and 50 to 350 down.
    f.frame(n, p::Rect{110, 60, 50, 20});
    f.link(parent, n);
    return n;
  }
  // A function that returns a value cannot use ASSERT_TRUE, so a failed capture is recorded as a
  // test failure and an empty state goes back to the caller. The error is read only when the check
  // fails.
  SemanticState capture() {
    auto s = SemanticState::capture_pid(FakeBackend::kPid);
    EXPECT_TRUE(s) << s.error().message;
    return s ? std::move(*s) : SemanticState{};
  }
  static bool has_reason(const SemanticState& s, std::string_view word) {
    return std::find(s.reasons.begin(), s.reasons.end(), word) != s.reasons.end();
  }
  // Titles in node order, so that one comparison checks both which elements were rendered and
  // their sequence. An untitled node appears as an empty string.
  static std::vector<std::string> titles(const SemanticState& s) {
    std::vector<std::string> out;
    for (const auto& n : s.nodes) out.push_back(n.title);
    return out;
  }
};

// GoogleTest constructs a new fixture object for each test, so a desk and its edits do not carry
// over from one test to the next.
class Tracker : public ::testing::Test, public FakeDesk {};

TEST_F(Tracker, OpensTheApplicationAndWalksItsFocusedWindow) {
  const int ok = add(window, "AXButton", "OK");
  f.at(ok).actions = {"AXPress"};
  add(add(window, "AXGroup"), "AXStaticText", "Inner");
  const SemanticState s = capture();
  // The whole list is compared: one capture sets two timeouts, 1.0 and then 0.2, and an extra or
  // reordered call fails here.
  EXPECT_EQ(f.timeouts, (std::vector<float>{1.0f, 0.2f}));
  EXPECT_EQ(f.at(app).attrs.at("AXManualAccessibility").value, p::Value(true));
  EXPECT_EQ(f.at(app).attrs.at("AXEnhancedUserInterface").value, p::Value(true));
  EXPECT_EQ(s.app_label, "pid 4242");
  EXPECT_EQ(s.window_title, "Doc");
  EXPECT_EQ(s.window_pid, FakeBackend::kPid);
  // The unlabelled group is walked but not rendered.
  EXPECT_EQ(titles(s), (std::vector<std::string>{"Doc", "OK", "Inner"}));
  // Depth counts the elements walked, not those rendered: the window is 0, the dropped group 1 and
  // its text 2, although the group has no node of its own.
  EXPECT_EQ(s.nodes[2].depth, 2);
  EXPECT_TRUE(has_reason(s, "candidate_not_rendered"));
  EXPECT_EQ(s.nodes[1].actions, std::vector<std::string>{"AXPress"});
  // The chain climbs from the element to the application: button, window, application.
  ASSERT_EQ(s.nodes[1].live_chain.size(), 3u);
  EXPECT_EQ(s.nodes[1].live_chain.back().role, "AXApplication");
  EXPECT_TRUE(sem::has_valid_live_chain(s.nodes[1]));
}

// The faults pile up, and each error must win over those set before it, so the test also fixes the
// order of the checks. The missing frame from the first step stays in place to the end and is
// reported only while nothing earlier fails.
TEST_F(Tracker, OpeningFailuresAreMessagesOfTheirKind) {
  using Kind = cua::SemanticError::Kind;
  f.at(window).attrs.erase("AXFrame");
  EXPECT_EQ(SemanticState::capture_pid(FakeBackend::kPid).error(),
            (cua::SemanticError{Kind::NoWindow, "pid 4242 has no visible Accessibility window frame"}));
  // The owner is checked before any window is looked for, so this error replaces the one about the
  // frame.
  backend->identities().identities[0].uid += 1;
  EXPECT_EQ(SemanticState::capture_pid(FakeBackend::kPid).error(),
            (cua::SemanticError{Kind::NotRunning, "pid 4242 does not belong to the current user"}));
  EXPECT_EQ(SemanticState::capture_pid(77).error(), (cua::SemanticError{Kind::NotRunning, "pid 77 is not running"}));
  // The uid is put back, or the ownership error would hide the next step.
  backend->identities().identities[0].uid -= 1;
  f.at(app).pid_error = ax::kInvalidUIElement;
  EXPECT_EQ(SemanticState::capture_pid(FakeBackend::kPid).error(),
            (cua::SemanticError{Kind::Failed, "AXUIElementGetPid failed with -25202"}));
  // With no elements left there is no application element to create, which is noticed before its
  // pid can be asked for.
  f.elements.clear();
  EXPECT_EQ(SemanticState::capture_pid(FakeBackend::kPid).error(),
            (cua::SemanticError{Kind::NoApplication, "AXUIElementCreateApplication(4242) returned null"}));
}

TEST_F(Tracker, AWalkIsNeverAttributedToAProcessThatReusedThePid) {
  auto& ids = backend->identities().identities;
  // The copy keeps pid and uid and differs by its start time alone, which is the one thing that
  // tells a reused pid from the process the walk began with.
  ids.push_back(ids[0]);
  ids.back().start_time += 1;
  EXPECT_EQ(SemanticState::capture_pid(FakeBackend::kPid).error(),
            (cua::SemanticError{cua::SemanticError::Kind::Replaced,
                                "pid 4242 was replaced by another process during the Accessibility walk"}));
}

TEST_F(Tracker, RootFallsBackToTheMainWindowThenTheWindowList) {
  const int main = add_window("Main", p::Rect{0, 0, 300, 200});
  const int listed = add_window("Listed", p::Rect{0, 0, 300, 200});
  // add_window left the focus on Listed, so it is handed back to the first window, whose frame is
  // then made empty to force the fallback.
  f.set(app, "AXFocusedWindow", elem(window));
  f.frame(window, p::Rect{0, 0, 0, 0});
  f.set(app, "AXMainWindow", elem(main));
  // The unusable window stands first in the list, so the last fallback has to pass over it to
  // reach Listed.
  f.set(app, "AXWindows", p::Value(p::Array{{elem(window), elem(listed)}}));
  EXPECT_EQ(capture().window_title, "Main");
  // Half a point of width is not zero but still too little for a window, so Main drops out as
  // well.
  f.frame(main, p::Rect{0, 0, 0.5, 10});
  EXPECT_EQ(capture().window_title, "Listed");
}

TEST_F(Tracker, BudgetsCutTheWalk) {
  struct Case {
    std::string name;
    std::function<void(FakeDesk&)> build;
    std::string_view reason;
    std::size_t nodes;
  };
  // The numbers sit just past each limit. 33 nested groups under the window give depths 0 to 33,
  // of which 0 to 31 are kept, hence 32 nodes. 320 untitled groups and the window are 321 visits,
  // but the groups are not rendered, so one node is left. 160 buttons and the window are 161
  // nodes, cut to 160.
  const std::vector<Case> cases = {
      {"depth 33",
       [](FakeDesk& t) {
         int parent = t.window;
         for (int i = 0; i < 33; ++i) parent = t.add(parent, "AXGroup", "level");
       },
       "ax_depth_budget", 32},
      {"321 elements",
       [](FakeDesk& t) {
         for (int i = 0; i < 320; ++i) t.add(t.window, "AXGroup");
       },
       "ax_visit_budget", 1},
      {"161 nodes",
       [](FakeDesk& t) {
         for (int i = 0; i < 160; ++i) t.add(t.window, "AXButton");
       },
       "render_node_budget", 160},
  };
  for (const auto& c : cases) {
    // This desk replaces the fixture's while the case runs. When it goes out of scope the
    // fixture's backend has to be the installed one again, since the capture after the loop reads
    // it.
    FakeDesk t;
    c.build(t);
    const SemanticState s = t.capture();
    EXPECT_TRUE(has_reason(s, c.reason)) << c.name;
    EXPECT_TRUE(s.snapshot_incomplete) << c.name;
    EXPECT_EQ(s.nodes.size(), c.nodes) << c.name;
  }
  // Exactly at the limits nothing is cut.
  for (int i = 0; i < 159; ++i) add(window, "AXButton");
  const SemanticState s = capture();
  // 159 buttons and the window make 160 nodes, the largest tree that is rendered whole; one button
  // more gives the last case above.
  EXPECT_EQ(s.nodes.size(), 160u);
  EXPECT_FALSE(has_reason(s, "render_node_budget"));
  EXPECT_FALSE(has_reason(s, "ax_visit_budget"));
}

TEST_F(Tracker, HostileTreesStayBounded) {
  // Children that lead back to the window, a parent chain of 40 elements that
  // never reaches the application, an element of another process, a role and
  // a title of the wrong type.
  const int loop = add(window, "AXGroup", "loop");
  f.link(loop, window);
  // The parent is set after the link, so chains that climb through the window still end at the
  // application and the loop exists only on the way down.
  f.set(window, "AXParent", elem(app));
  const int orphan = add(window, "AXButton", "orphan");
  int up = orphan;
  // The orphan stays a child of the window and is found by the walk, but its parent attribute
  // leads up through these 40 groups, so only its live chain runs out of depth.
  for (int i = 0; i < 40; ++i) {
    const int ancestor = f.add("AXGroup");
    f.set(up, "AXParent", elem(ancestor));
    up = ancestor;
  }
  const int foreign = f.add("AXButton", 999);
  f.set(foreign, "AXTitle", str("foreign"));
  f.frame(foreign, p::Rect{110, 60, 50, 20});
  f.link(window, foreign);
  const int typed = add(window, "AXButton");
  // The read succeeds and gives an integer where text is expected, which is reported as a wrong
  // type and not as a failed read.
  f.set(typed, "AXTitle", p::integer_value(5));
  const int no_role = add(window, "AXButton", "no role");
  f.set(no_role, "AXRole", p::float_value(1.5));

  const SemanticState s = capture();
  // The two depth words have different sources: ax_depth_budget comes from walking down the loop,
  // depth_budget from climbing the orphan's parents.
  for (const char* word : {"ax_depth_budget", "depth_budget", "live_chain_pid", "ax_details_type_invalid",
                           "ax_header_type_invalid", "security_unknown_or_protected"}) {
    EXPECT_TRUE(has_reason(s, word)) << word;
  }
  // The loop brings the window's children round again at deeper levels, so the test asks for a
  // bound and not an exact count.
  EXPECT_LE(s.nodes.size(), sem::kMaxRenderedNodes);
  // Gives the first node with the title, as the loop can render the same element more than once.
  const auto find = [&](const std::string& title) {
    return std::find_if(s.nodes.begin(), s.nodes.end(), [&](const auto& n) { return n.title == title; });
  };
  ASSERT_NE(find("orphan"), s.nodes.end());
  // A chain that fails is left empty, not cut short, and the cause is kept beside it.
  EXPECT_TRUE(find("orphan")->live_chain.empty());
  EXPECT_EQ(find("orphan")->live_chain_failure, "depth_budget");
  EXPECT_EQ(find("foreign")->live_chain_failure, "live_chain_pid");
  // The unreadable role is never asked for its value.
  EXPECT_FALSE(f.asked.contains({no_role, "AXValue"}));
  const auto projection = sem::indexed_target_projection(s);
  EXPECT_TRUE(projection["omitted"].get<bool>());
  // Both elements are rendered, yet without a whole chain to the application neither may be
  // offered as a target, and the omission is flagged.
  for (const auto& c : projection["candidates"]) {
    EXPECT_NE(c["index"], find("orphan")->id);
    EXPECT_NE(c["index"], find("foreign")->id);
  }
}

TEST_F(Tracker, ParentCycleIsACycle) {
  const int a = add(window, "AXButton", "a");
  const int b = f.add("AXGroup");
  // The button hangs under the window, so the walk finds it, but its parents go a, b, a. The
  // repeat is noticed as such and does not have to use up the depth budget first.
  f.set(a, "AXParent", elem(b));
  f.set(b, "AXParent", elem(a));
  const SemanticState s = capture();
  EXPECT_EQ(s.nodes[1].live_chain_failure, "cycle");
  EXPECT_TRUE(has_reason(s, "cycle"));
}

TEST_F(Tracker, SecureFieldValueIsNeverRead) {
  const int field = add(window, "AXTextField", "Password");
  f.set(field, "AXSubrole", str("AXSecureTextField"));
  f.set(field, "AXValue", str("hunter2"));
  const SemanticState s = capture();
  // Asserting on the recorded requests is stricter than checking the empty value below: reading
  // the password and then discarding it would fail here.
  EXPECT_FALSE(f.asked.contains({field, "AXValue"}));
  EXPECT_EQ(s.nodes[1].value, "");
  EXPECT_TRUE(has_reason(s, "secure_control_omitted"));
  // One secure field turns the whole list into an error; it is not returned with the field left
  // out.
  EXPECT_EQ(sem::control_list(s.nodes).error(), "secure_control_omitted");
}

TEST_F(Tracker, DetailFailuresAreSortedBySelectorUse) {
  struct Case {
    std::vector<std::string> failing;
    std::string_view reason;
  };
  // The identifier helps to select an element and the help text does not. The last case fails one
  // attribute of each sort and must get a word of its own.
  const std::vector<Case> cases = {
      {{"AXIdentifier"}, "ax_details_selector_read_failed"},
      {{"AXHelp"}, "ax_details_nonselector_read_failed"},
      {{"AXTitle", "AXURL"}, "ax_details_mixed_read_failed"},
  };
  for (const auto& c : cases) {
    // A new desk per case keeps one case's failing attributes out of the next.
    FakeDesk t;
    const int n = t.add(t.window, "AXButton", "x");
    for (const auto& name : c.failing) t.f.fail(n, name, ax::kCannotComplete);
    EXPECT_TRUE(has_reason(t.capture(), c.reason)) << c.reason;
  }
}

TEST_F(Tracker, MenuBarItemsAreShallowAndIndexOnly) {
  const int bar = f.add("AXMenuBar");
  f.set(app, "AXMenuBar", elem(bar));
  std::vector<int> items;
  for (int i = 0; i < 33; ++i) {
    items.push_back(add(bar, "AXMenuBarItem", "Menu " + std::to_string(i)));
    // A menu below each item, which must not show up: the menu bar is read one level deep.
    add(items.back(), "AXMenu", "hidden");
  }
  const SemanticState s = capture();
  // One node for the window and 32 for the items. The bar itself gets none, and the 33rd item is
  // cut.
  ASSERT_EQ(s.nodes.size(), 1u + 32u);
  EXPECT_TRUE(std::all_of(s.nodes.begin() + 1, s.nodes.end(),
                          [](const auto& n) { return n.native_menu_index_only && n.depth == 0; }));
  EXPECT_EQ(s.nodes.back().title, "Menu 31");
  EXPECT_TRUE(has_reason(s, "menu_bar_shallow_scope"));
  for (const int item : items) EXPECT_FALSE(f.asked.contains({item, "AXChildren"}));
  // The limit applies before an item is read, so the 33rd is not even asked for its role.
  EXPECT_FALSE(f.asked.contains({items.back(), "AXRole"}));
}

TEST_F(Tracker, IdsStayStableAcrossCaptures) {
  add(window, "AXButton", "Same");
  add(window, "AXButton", "Same");
  const int named = add(window, "AXTextField", "Name");
  f.set(named, "AXIdentifier", str("name-field"));
  SemanticTracker tracker;
  SemanticState first = capture();
  // The tracker writes the ids into the state it is given, so ids and keys are compared after this
  // call.
  tracker.refresh_ids(first);
  // Without an identifier the key is made of role, subrole, depth and texts. The two buttons agree
  // in all of these, and the occurrence number alone separates them.
  EXPECT_EQ(first.nodes[1].identity_key,
            "role:AXButton|subrole:|depth:1|title:Same|description:|placeholder:|occurrence:0");
  EXPECT_EQ(first.nodes[2].identity_key,
            "role:AXButton|subrole:|depth:1|title:Same|description:|placeholder:|occurrence:1");
  EXPECT_EQ(first.nodes[3].identity_key, "identifier:name-field|occurrence:0");

  // The field has an identifier, which stands in its key instead of the title, so renaming it must
  // not cost it its id.
  f.set(named, "AXTitle", str("Full name"));
  add(window, "AXButton", "New");
  SemanticState second = capture();
  tracker.refresh_ids(second);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(second.nodes[i].id, first.nodes[i].id) << i;
  // The first capture used up 0 to 3 for the window, two buttons and the field, so the new button
  // gets the next number.
  EXPECT_EQ(second.nodes[4].id, 4u);

  // Another process counts from 0 on its own.
  SemanticState other;
  other.pid = FakeBackend::kPid + 1;
  other.nodes.resize(1);
  other.nodes[0].identity_key = "x|occurrence:0";
  tracker.refresh_ids(other);
  EXPECT_EQ(other.nodes[0].id, 0u);
}

// Three dialogs in turn whose buttons share identity keys (LibreOffice's Save,
// then its format question): each button keeps an index of its own, a window
// seen first is answered whole, and one that comes back is diffed against its
// own last rendering.
TEST_F(Tracker, AnIndexNamesOneElementOfOneWindow) {
  add(window, "AXButton", "Save");
  SemanticTracker tracker;
  SemanticState main_window = capture();
  const std::string first_text = tracker.observe_region(main_window, false);
  EXPECT_EQ(first_text.find("diff"), std::string::npos);
  const std::uint32_t save = main_window.nodes[1].id;

  // add_window also moves the focus, so the next capture observes the dialog.
  const int dialog = add_window("Keep format?", p::Rect{150, 80, 200, 100});
  add(dialog, "AXButton", "Save");
  SemanticState asked = capture();
  const std::string dialog_text = tracker.observe_region(asked, false);
  EXPECT_TRUE(tracker.lines_changed());
  EXPECT_EQ(dialog_text.find("diff"), std::string::npos) << dialog_text;
  EXPECT_NE(dialog_text.find("Save"), std::string::npos) << dialog_text;
  // Both Save buttons have the same role, depth and title. Numbering by key alone would give them
  // one index, and a click meant for one window could land in the other.
  EXPECT_NE(asked.nodes[1].id, save);
  EXPECT_NE(asked.nodes[0].id, main_window.nodes[0].id);

  f.set(app, "AXFocusedWindow", elem(window));
  SemanticState back = capture();
  const std::string back_text = tracker.observe_region(back, false);
  EXPECT_EQ(back.nodes[1].id, save);
  EXPECT_TRUE(tracker.lines_changed());  // another window than the last answer's
  // The comparison is with Doc's own last rendering. Set against the dialog's, which came in
  // between, the answer would be a difference.
  EXPECT_EQ(back_text, "There has been no change in the accessibility tree for Window: \"Doc\".");
}

TEST_F(Tracker, RevisionFollowsTheContent) {
  const int ok = add(window, "AXButton", "OK");
  // The revisions compared come from separate captures, so they depend on what was seen and not on
  // when.
  const std::uint64_t first = capture().revision();
  EXPECT_EQ(capture().revision(), first);
  f.set(ok, "AXTitle", str("Cancel"));
  EXPECT_NE(capture().revision(), first);
}

TEST_F(Tracker, LoadingMeansBusyALoadingLabelOrProgressThatMoves) {
  struct Case {
    const char* name;
    std::string role, label, value;
    std::optional<std::string> earlier_value;  // the same element in the sample before
    bool loading;
  };
  // A label counts when it contains the word in any case, so "Page LOADING…" matches and "Loaded"
  // does not. A progress value proves nothing alone: 0.5 after 0.5 stands still, while 0.6 after
  // 0.5 is loading.
  const std::vector<Case> cases = {
      {"busy", "AXBusyIndicator", "", "", std::nullopt, true},
      {"a loading label", "AXStaticText", "Page LOADING\u2026", "", std::nullopt, true},
      {"a loaded label", "AXStaticText", "Loaded", "", std::nullopt, false},
      {"indeterminate progress", "AXProgressIndicator", "", "", std::nullopt, true},
      {"progress on its own", "AXProgressIndicator", "", "0.5", std::nullopt, false},
      {"progress standing still", "AXProgressIndicator", "", "0.5", "0.5", false},
      {"progress rising", "AXProgressIndicator", "", "0.6", "0.5", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SemanticState s;
    s.nodes.resize(1);
    s.nodes[0].identity_key = "progress";
    s.nodes[0].role = c.role;
    s.nodes[0].label = c.label;
    s.nodes[0].value = c.value;
    // Copied once the key is set, so both samples hold the same element and differ at most in its
    // value.
    SemanticState earlier = s;
    if (c.earlier_value) earlier.nodes[0].value = *c.earlier_value;
    EXPECT_EQ(s.is_loading(c.earlier_value ? &earlier : nullptr), c.loading);
  }
}

// A sheet is drawn inside its main window, which the image then shows; a
// dialog is a window of its own, and the image and the tree are both of it.
TEST(TrackerModal, ASheetIsObservedOverItsMainWindowAndADialogByItself) {
  struct Case {
    const char* role;
    const char* subrole;
    const char* observed_title;
    p::Rect observed_frame;
    const char* kind;
  };
  for (const Case& c : {Case{"AXSheet", "", "Doc", {100, 50, 400, 300}, "sheet"},
                        Case{"AXWindow", "AXDialog", "Save?", {150, 80, 200, 100}, "dialog"}}) {
    SCOPED_TRACE(c.role);
    FakeDesk d;
    const int sheet = d.add_window("Save?", p::Rect{150, 80, 200, 100});
    // These replace the role and subrole of an ordinary window that add_window has set. The focus
    // it gave to the new element stays there.
    d.f.set(sheet, "AXRole", str(c.role));
    d.f.set(sheet, "AXSubrole", str(c.subrole));
    d.f.set(sheet, "AXModal", p::Value(true));
    d.f.set(d.app, "AXMainWindow", elem(d.window));
    d.f.set(d.app, "AXWindows", p::Value(p::Array{{elem(sheet), elem(d.window)}}));
    d.add(sheet, "AXButton", "Save");
    const SemanticState s = d.capture();
    EXPECT_TRUE(s.composite_input_scope_unverified);
    EXPECT_EQ(s.window_title, c.observed_title);
    EXPECT_EQ(s.observed_window_frame(), c.observed_frame);
    // The nodes come from the modal element in both cases. For the sheet only the observed title
    // and frame are those of the main window.
    EXPECT_EQ(FakeDesk::titles(s), (std::vector<std::string>{"Save?", "Save"}));
    EXPECT_EQ(s.windows, (std::vector<sem::WindowName>{{"Save?", c.kind, true, FakeAx::element(sheet)},
                                                      {"Doc", "window", false, FakeAx::element(d.window)}}));
    EXPECT_TRUE(sem::indexed_target_projection(s)["omitted"].get<bool>());
    EXPECT_EQ(sem::window_coherence(s), sem::WindowCoherence::Same);
    // Only the modal element moves. The sheet's observation must count as changed too, although
    // the frame it reports, Doc's, is where it was.
    d.f.frame(sheet, p::Rect{150, 90, 200, 100});
    EXPECT_EQ(sem::window_coherence(s), sem::WindowCoherence::Changed);
  }
}

// A window observed by its title, though another has the focus; its own place
// decides whether the observation still stands.
TEST_F(Tracker, AWindowChosenByItsTitleIsObservedAndCheckedByItself) {
  const int other = add_window("Palette", p::Rect{600, 50, 100, 200});
  add(other, "AXButton", "Brush");
  f.set(app, "AXWindows", p::Value(p::Array{{elem(window), elem(other)}}));
  f.set(app, "AXFocusedWindow", elem(window));
  auto chosen = SemanticState::capture_pid(FakeBackend::kPid, "Palette");
  ASSERT_TRUE(chosen);
  EXPECT_TRUE(chosen->window_chosen);
  EXPECT_EQ(FakeDesk::titles(*chosen), (std::vector<std::string>{"Palette", "Brush"}));
  // The flag marks the window that was observed, not the one with the focus, which is Doc here.
  EXPECT_EQ(chosen->windows, (std::vector<sem::WindowName>{{"Doc", "window", false, FakeAx::element(window)},
                                                           {"Palette", "window", true, FakeAx::element(other)}}));
  EXPECT_EQ(sem::window_coherence(*chosen), sem::WindowCoherence::Same);
  // Doc keeps both its focus and its place, so the change can only come from Palette's own frame.
  f.frame(other, p::Rect{610, 50, 100, 200});
  EXPECT_EQ(sem::window_coherence(*chosen), sem::WindowCoherence::Changed);
  // A title no window has: the focused window, as without one.
  auto unknown = SemanticState::capture_pid(FakeBackend::kPid, "Gone");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->window_chosen);
  EXPECT_EQ(unknown->window_title, "Doc");
}

TEST_F(Tracker, WindowCoherence) {
  // An empty state names no window to compare with, which is a different answer from a window that
  // has changed.
  EXPECT_EQ(sem::window_coherence(SemanticState{}), sem::WindowCoherence::CannotTell);
  const SemanticState s = capture();
  EXPECT_EQ(sem::window_coherence(s), sem::WindowCoherence::Same);
  f.frame(window, p::Rect{100.1, 50, 400, 300});  // within a quarter point
  EXPECT_EQ(sem::window_coherence(s), sem::WindowCoherence::Same);
  f.frame(window, p::Rect{101, 50, 400, 300});
  EXPECT_EQ(sem::window_coherence(s), sem::WindowCoherence::Changed);
  f.frame(window, p::Rect{100, 50, 401, 300});
  EXPECT_EQ(sem::window_coherence(s), sem::WindowCoherence::Changed);
  // The frame goes back to the captured one first, so that the modal flag alone accounts for the
  // next change.
  f.frame(window, p::Rect{100, 50, 400, 300});
  f.set(window, "AXModal", p::Value(true));
  EXPECT_EQ(sem::window_coherence(s), sem::WindowCoherence::Changed);
  f.set(window, "AXModal", p::Value(false));
  // The same frame as Doc on purpose: a comparison of geometry alone would take the newly focused
  // window for the old one.
  const int other = add_window("Other", p::Rect{100, 50, 400, 300});
  f.set(app, "AXWindows", p::Value(p::Array{{elem(window)}}));
  EXPECT_EQ(sem::window_coherence(s), sem::WindowCoherence::Changed);
  // Focus, frame and modal flag now match the capture again. The extra entry in the window list is
  // enough for a change.
  f.set(app, "AXFocusedWindow", elem(window));
  f.set(app, "AXWindows", p::Value(p::Array{{elem(window), elem(other)}}));
  EXPECT_EQ(sem::window_coherence(s), sem::WindowCoherence::Changed);
}

}  // namespace
}  // namespace semtest
