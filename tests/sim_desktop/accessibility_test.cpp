/*
 * Loads small JSON scenes into the simulated desktop and checks what its accessibility interface
 * answers: attribute reads and writes, batch reads, injected faults, and the effects of clicks and
 * key presses. A test edits the base scene if it needs to, calls load(), and then finds elements
 * by walking down from the application to its focused window and that window's children. The
 * helpers look elements up again on each call, so they see the current desktop, while a handle
 * kept in a variable shows how an old reference behaves. The command-line tool changes the same
 * desktop from another process.
 */
#include <cstring>

#include "sim_fixture.h"

namespace simtest {
namespace {

namespace ax = p::ax;

class Accessibility : public SimDesktop {
 protected:
  p::Accessibility& axs() { return desk().accessibility(); }

  // The helpers look up the application under this id. A test that renames the application in its
  // scene must change this too, before its first lookup.
  std::string app_id_ = "org.test.editor";

  p::Element app_element() {
    const auto editor = running(app_id_);
    EXPECT_TRUE(editor);
    return *axs().create_application(editor ? editor->pid : 0);
  }
  // A failed read is recorded as a test failure but does not stop the test. The caller then gets
  // an empty element, as it does when the value has another type.
  p::Element attr_element(const p::Element& e, const char* name) {
    const auto r = axs().copy_attribute_value(e, name);
    EXPECT_EQ(r.error, ax::kSuccess) << name;
    return r.value && r.value->is<p::Element>() ? *r.value->get<p::Element>() : p::Element();
  }
  // An empty slot becomes an empty element instead of being skipped, so indexes still match the
  // scene's order. The read error is not checked: a failed read gives an empty list, and at() in
  // the helpers below then throws.
  std::vector<p::Element> children(const p::Element& e) {
    std::vector<p::Element> out;
    const auto r = axs().copy_attribute_value(e, "AXChildren");
    if (r.value && r.value->is<p::Array>()) {
      for (const auto& item : r.value->get<p::Array>()->items) {
        out.push_back(item && item->is<p::Element>() ? *item->get<p::Element>() : p::Element());
      }
    }
    return out;
  }
  p::Element window() { return attr_element(app_element(), "AXFocusedWindow"); }
  // Child positions follow the base scene: 0 is the button, 1 the text area, and 2 the label that
  // shows the style of the last paste.
  p::Element button() { return children(window()).at(0); }
  p::Element text_area() { return children(window()).at(1); }
  // The marker text keeps a missing or non-string value apart from an empty string, and shows up
  // readably in a failed comparison.
  std::string string_attr(const p::Element& e, const char* name) {
    const auto r = axs().copy_attribute_value(e, name);
    return r.value && r.value->is<std::string>() ? *r.value->get<std::string>() : "<none>";
  }

  // Faults belong to one child of the first window. The default index 0 is the one button()
  // returns.
  void load_with_faults(const json& faults, std::size_t child = 0) {
    json scene = base_scene();
    scene["applications"][0]["windows"][0]["children"][child]["faults"] = faults;
    load(scene);
  }
};

TEST_F(Accessibility, TreeReadsLikeTheScene) {
  load(base_scene());
  const p::Element app = app_element();
  EXPECT_EQ(string_attr(app, "AXRole"), "AXApplication");
  EXPECT_EQ(axs().set_attribute_value(app, "AXManualAccessibility", p::Value(true)), ax::kSuccess);
  EXPECT_EQ(axs().copy_attribute_value(app, "AXManualAccessibility").value, p::Value(true));
  // The application accepts a write to AXManualAccessibility but not to its title, so support for
  // writing is decided per attribute.
  EXPECT_EQ(axs().set_attribute_value(app, "AXTitle", p::Value(std::string("x"))), ax::kAttributeUnsupported);
  const p::Element win = window();
  EXPECT_EQ(string_attr(win, "AXTitle"), "Doc");
  EXPECT_EQ(attr_element(app, "AXMainWindow"), win);
  const auto frame = axs().copy_attribute_value(win, "AXFrame");
  EXPECT_EQ(frame.value, p::Value(p::Rect{100, 50, 400, 300}));
  // Frames of elements are global: window origin plus the scene's offset.
  EXPECT_EQ(axs().copy_attribute_value(button(), "AXPosition").value, p::Value(p::Point{110, 90}));
  // The position above works out as 100 + 10 and 50 + 40: the window's origin plus the button's
  // offset in the scene.
  EXPECT_EQ(string_attr(text_area(), "AXRoleDescription"), "text entry area");
  // Two reads give different handles for one element: equal, same hash.
  EXPECT_EQ(button(), children(win).at(0));
  EXPECT_EQ(button().hash(), children(win).at(0).hash());
  EXPECT_NE(button(), text_area());
  EXPECT_EQ(attr_element(button(), "AXParent"), win);
  EXPECT_EQ(attr_element(win, "AXParent"), app);
  EXPECT_EQ(axs().copy_attribute_value(button(), "AXSubrole").error, ax::kAttributeUnsupported);
  EXPECT_EQ(axs().get_pid(button()).pid, running("org.test.editor")->pid);
  EXPECT_TRUE(axs().is_attribute_settable(text_area(), "AXValue").settable);
  EXPECT_FALSE(axs().is_attribute_settable(button(), "AXTitle").settable);
  EXPECT_EQ(*axs().copy_action_names(button()).names, std::vector<std::string>{"AXPress"});
  // This has to succeed before the next check means anything. That check fetches the text area
  // anew, so the typed text must be held by the desktop and not by the handle.
  ASSERT_EQ(axs().set_attribute_value(text_area(), "AXValue", p::Value(std::string("typed"))), ax::kSuccess);
  EXPECT_EQ(string_attr(text_area(), "AXValue"), "typed");
}

TEST_F(Accessibility, ElementsOfAStoppedAppCannotComplete) {
  load(base_scene());
  // The handle is taken while the application runs. After the quit, button() could not find it,
  // because the lookup starts from a running process.
  const p::Element b = button();
  ASSERT_EQ(sim({"quit", "Editor"}).exit_code, 0);
  EXPECT_EQ(axs().copy_attribute_value(b, "AXRole").error, ax::kCannotComplete);
}

TEST_F(Accessibility, DeniedPermissionDisablesTheApi) {
  json scene = base_scene();
  scene["permissions"] = {{"accessibility", false}};
  load(scene);
  // Creating the application element works even without permission; the refusal only appears at
  // the first attribute read. The helpers are avoided here because they expect reads to succeed.
  const auto app = axs().create_application(running("org.test.editor")->pid);
  ASSERT_TRUE(app);
  EXPECT_EQ(axs().copy_attribute_value(*app, "AXRole").error, ax::kAPIDisabled);
  EXPECT_FALSE(desk().privacy().accessibility_trusted());
}

TEST_F(Accessibility, BatchSlotsKeepEveryKindOfAnswer) {
  // Two different faults: AXTitle gets an error value in its slot, while AXEnabled gets a slot
  // with nothing in it. AXNoSuch needs no fault, since an unknown name yields an error value by
  // itself.
  load_with_faults({{"slot_errors", {{"AXTitle", -25204}}}, {"null_slots", {"AXEnabled"}}});
  const std::vector<std::string> names{"AXRole", "AXTitle", "AXEnabled", "AXHelp", "AXNoSuch"};
  const auto r = axs().copy_multiple_attribute_values(button(), names);
  // The call as a whole succeeds although some slots failed, so a caller has to look at the slots
  // one by one.
  ASSERT_EQ(r.error, ax::kSuccess);
  ASSERT_TRUE(r.values);
  // The answer keeps one slot per requested name in the same order, and the indexes below depend
  // on that.
  ASSERT_EQ(r.values->size(), 5u);
  EXPECT_EQ((*r.values)[0], p::Value(std::string("AXButton")));
  EXPECT_EQ((*r.values)[1], p::Value(p::AXErrorValue{-25204}));
  EXPECT_FALSE((*r.values)[2].has_value());
  EXPECT_EQ((*r.values)[4], p::Value(p::AXErrorValue{ax::kAttributeUnsupported}));
  // A slot error is a batch fault only: the single read still works.
  EXPECT_EQ(string_attr(button(), "AXTitle"), "OK");
}

// Faults of the whole batch, not of single slots. Success alone does not promise a usable array:
// it may be absent, or shorter than the list of names.
TEST_F(Accessibility, BatchFaults) {
  struct Case {
    const char* batch;
    p::AXError error;
    std::optional<std::size_t> slots;
  };
  // With two names requested, "wrong_count" answers one slot. The other two cases give no array
  // and differ only in the error code.
  for (const Case c : {Case{"not_implemented", ax::kNotImplemented, std::nullopt},
                       Case{"null_array", ax::kSuccess, std::nullopt}, Case{"wrong_count", ax::kSuccess, 1}}) {
    load_with_faults({{"batch", c.batch}});
    const std::vector<std::string> names{"AXRole", "AXTitle"};
    const auto r = axs().copy_multiple_attribute_values(button(), names);
    EXPECT_EQ(r.error, c.error) << c.batch;
    // Compares presence and size together: a missing array becomes nullopt, which differs from an
    // array of size 0.
    EXPECT_EQ(r.values ? std::optional(r.values->size()) : std::nullopt, c.slots) << c.batch;
    // Shuts this scene's desktop down before the next round loads another.
    sim({"shutdown"});
  }
}

TEST_F(Accessibility, ReadFaultsChildrenFaultsAndSlowElements) {
  json scene = base_scene();
  auto& kids = scene["applications"][0]["windows"][0]["children"];
  // The injected -25212 is read back below as kNoValue. The delay of 400 ms lies between the two
  // time-outs set later, 100 ms and 1000 ms.
  kids[0]["faults"] = {{"read_errors", {{"AXTitle", -25212}}}, {"slow_ms", 400}};
  // Both faults affect the list of children, and the incomplete list wins: the read reports an
  // error instead of returning an array with a null entry.
  kids[1]["faults"] = {{"children_incomplete", true}, {"null_child", true}};
  load(scene);
  const p::Element app = app_element();
  const p::Element b = button();
  EXPECT_EQ(axs().copy_attribute_value(b, "AXTitle").error, ax::kNoValue);
  EXPECT_EQ(axs().copy_attribute_value(text_area(), "AXChildren").error, ax::kCannotComplete);
  // The messaging time-out bounds a slow element.
  ASSERT_EQ(axs().set_messaging_timeout(app, 0.1f), ax::kSuccess);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(axs().copy_attribute_value(b, "AXRole").error, ax::kCannotComplete);
  // The error alone would not show that the wait was cut short. Finishing below 350 ms does,
  // because the full delay is 400 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(350));
  ASSERT_EQ(axs().set_messaging_timeout(app, 1.0f), ax::kSuccess);
  // The same handle works again once the limit exceeds the delay, so a time-out does not spoil an
  // element.
  EXPECT_EQ(axs().copy_attribute_value(b, "AXRole").error, ax::kSuccess);
}

TEST_F(Accessibility, NullChildAndMissingValueInBatch) {
  json scene = base_scene();
  scene["applications"][0]["windows"][0]["children"][1]["faults"] = {{"null_child", true}};
  scene["applications"][0]["windows"][0]["children"][1]["children"] = {{{"role", "AXGroup"}}};
  load(scene);
  const auto kids = axs().copy_attribute_value(text_area(), "AXChildren");
  ASSERT_TRUE(kids.value && kids.value->is<p::Array>());
  const auto& items = kids.value->get<p::Array>()->items;
  // The scene gives the text area one real child; the fault puts an empty entry in front of it,
  // which makes two.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_FALSE(items[0].has_value());
  // An application without a focused element answers no value; in a batch that is CFNull.
  const std::vector<std::string> names{"AXFocusedUIElement"};
  const auto r = axs().copy_multiple_attribute_values(app_element(), names);
  // CFNull is a value of its own, unlike the empty slot that the "null_slots" fault produces.
  EXPECT_EQ((*r.values)[0], p::Value(p::CFNull{}));
}

TEST_F(Accessibility, WindowThatMovesBetweenReads) {
  json scene = base_scene();
  scene["applications"][0]["windows"][0]["moves_between_reads"] = true;
  load(scene);
  const p::Element win = window();
  // No move command runs between these reads; the scene's flag alone makes the frame change, so
  // two reads of one window need not agree.
  const auto a = axs().copy_attribute_value(win, "AXFrame").value;
  const auto b = axs().copy_attribute_value(win, "AXFrame").value;
  EXPECT_NE(a, b);
}

TEST_F(Accessibility, LoadingIndicatorShowsOnlyRightAfterLaunch) {
  json scene = base_scene();
  scene["applications"][0]["windows"][0]["children"].push_back(
      {{"role", "AXBusyIndicator"}, {"shown_for_ms", 1200}, {"frame", {300, 10, 20, 20}}});
  load(scene);
  // The base scene has three children and the indicator is the fourth. This read must come within
  // 1200 ms of the launch.
  EXPECT_EQ(children(window()).size(), 4u);
  // The window is fetched again on each poll, because a list read earlier would not shrink.
  EXPECT_TRUE(eventually([&] { return children(window()).size() == 3; }, std::chrono::milliseconds(4000)));
}

TEST_F(Accessibility, ClickSelectAllAndPastes) {
  load(base_scene());
  const auto pid = running("org.test.editor")->pid;
  auto& input = desk().input();
  // A click inside the text area focuses it.
  ASSERT_TRUE(input.post_mouse_click(pid, p::Point{200, 200}, p::MouseButton::Left, 1, {}));
  EXPECT_EQ(axs().copy_attribute_value(text_area(), "AXFocused").value, p::Value(true));
  EXPECT_EQ(attr_element(app_element(), "AXFocusedUIElement"), text_area());

  struct Case {
    const char* type;
    const char* payload;
    const char* text;
    const char* style;
  };
  // The style label follows the pasted content: bold tags and double asterisks give "Rich: bold",
  // plain text does not. The markup itself is gone from the text, and &amp; has become a single
  // ampersand.
  const Case cases[] = {
      {"public.utf8-plain-text", "plain words", "plain words", "Rich: plain"},
      {"public.html", "<p><b>MARK_HTML</b> &amp; co</p>", "MARK_HTML & co", "Rich: bold"},
      {"net.daringfireball.markdown", "**MARK_MD**", "MARK_MD", "Rich: bold"},
  };
  for (const auto& c : cases) {
    // The payload is copied without its terminating zero byte, which would otherwise become part
    // of the pasted text.
    desk().pasteboard().write({p::PasteboardItem{{c.type}, {{c.type, std::vector<std::uint8_t>(
                                                                         c.payload, c.payload + std::strlen(c.payload))}}}});
    // Selecting everything first makes the paste replace the text of the previous round. Without
    // it the texts would pile up, as the check after the loop shows.
    ASSERT_TRUE(input.post_key(pid, p::KeyCombination{"a", {p::Modifier::Command}}));
    ASSERT_TRUE(input.post_key(pid, p::KeyCombination{"v", {p::Modifier::Command}}));
    EXPECT_EQ(string_attr(text_area(), "AXValue"), c.text) << c.type;
    EXPECT_EQ(string_attr(children(window()).at(2), "AXValue"), c.style) << c.type;
  }
  // Without a selection a paste appends.
  ASSERT_TRUE(input.post_key(pid, p::KeyCombination{"v", {p::Modifier::Command}}));
  EXPECT_EQ(string_attr(text_area(), "AXValue"), "MARK_MDMARK_MD");
  // A click on the button moves focus away from the text area.
  ASSERT_TRUE(input.post_mouse_click(pid, p::Point{120, 100}, p::MouseButton::Left, 1, {}));
  EXPECT_EQ(axs().copy_attribute_value(text_area(), "AXFocused").value, p::Value(false));
}

TEST_F(Accessibility, FixtureMarkerPreparesThePasteCheck) {
  // The fixture-marker command needs the synthetic fixture, which the base scene lacks, so the
  // editor is dressed up as one by its bundle id and its text area's identifier.
  json scene = base_scene();
  app_id_ = "org.brisq.cua.fixture";
  scene["applications"][0]["bundle_id"] = app_id_;
  scene["applications"][0]["windows"][0]["children"][1]["identifier"] = "fixture-text";
  // Starts as bold so that the reset to plain can be seen; with "Rich: plain" here the last check
  // would pass even if the command left the label alone.
  scene["applications"][0]["windows"][0]["children"][2]["value"] = "Rich: bold";
  // The base scene's front application has just been renamed, so this must name the new id.
  scene["frontmost"] = app_id_;
  load(scene);
  ASSERT_EQ(sim({"fixture-marker", "BRISQ_MARKER_0123456789"}).exit_code, 0);
  EXPECT_EQ(string_attr(text_area(), "AXValue"), "BRISQ_MARKER_0123456789");
  EXPECT_EQ(string_attr(children(window()).at(2), "AXValue"), "Rich: plain");
}

}  // namespace
}  // namespace simtest
