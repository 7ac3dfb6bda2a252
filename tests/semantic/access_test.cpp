/*
 * Checks how the semantic layer reads accessibility attributes, by scripting an in-memory FakeAx
 * tree and comparing what comes back. A test first shapes the tree through add, set, fail, link or
 * direct edits of an element, then calls a reader and compares its value, its completeness flag
 * and its diagnostic strings. Those strings join "ax", a subject, a stage and a reason with
 * colons, and the expectations match them exactly, so changed wording breaks tests here. Table
 * tests that need different batch modes or child lists build a new fake per row, while the others
 * share the fixture's single element.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "cua/semantic/access.h"
#include "fake_ax.h"

namespace semtest {
namespace {

using cua::semantic::Tri;
namespace sem = cua::semantic;
using Strings = std::vector<std::string>;

// The named codes run without a gap from -25200 down to -25214. The last rows probe just outside
// both ends (-25199 and -25215), a positive code and the smallest representable value, all of
// which must give the catch-all name instead of failing.
TEST(StatusNames, EveryCodeHasItsName) {
  const std::vector<std::pair<p::AXError, std::string_view>> table = {
      {0, "success"},
      {-25200, "failure"},
      {-25201, "illegal_argument"},
      {-25202, "invalid_element"},
      {-25203, "invalid_observer"},
      {-25204, "cannot_complete"},
      {-25205, "attribute_unsupported"},
      {-25206, "action_unsupported"},
      {-25207, "notification_unsupported"},
      {-25208, "not_implemented"},
      {-25209, "notification_already_registered"},
      {-25210, "notification_not_registered"},
      {-25211, "api_disabled"},
      {-25212, "no_value"},
      {-25213, "parameterized_attribute_unsupported"},
      {-25214, "not_enough_precision"},
      {-25199, "unknown_error"},
      {-25215, "unknown_error"},
      {1, "unknown_error"},
      {std::numeric_limits<p::AXError>::min(), "unknown_error"},
  };
  // Streaming the code into the assertion identifies the failing row, since the loop shares one
  // source line.
  for (const auto& [code, name] : table) EXPECT_EQ(sem::status_name(code), name) << code;
}

// An attribute name reaches a diagnostic only if it is in a fixed set; others are replaced by
// "unknown_attribute". This keeps application-supplied names out of the output. The AX prefix is
// not enough to pass: AXSelected is replaced too.
TEST(StatusNames, DiagnosticsCarryOnlyFixedAttributeNames) {
  EXPECT_EQ(sem::slot_diagnostic("AXVerticalScrollBar", "child_fallback", "cannot_complete"),
            "ax:AXVerticalScrollBar:child_fallback:cannot_complete");
  EXPECT_EQ(sem::slot_diagnostic("AXPrivateSecretName", "fallback", "failure"),
            "ax:unknown_attribute:fallback:failure");
  EXPECT_EQ(sem::diagnostic_attribute_name("AXSelected"), "unknown_attribute");
}

// GoogleTest builds a new fixture for each test, so edits to the tree don't carry over.
class Access : public ::testing::Test {
 protected:
  FakeAx fake{FakeBackend::kPid};
  // Must stay declared after fake, because members are initialised in declaration order and this
  // initialiser calls into fake. It is the first element added, so its id is 0.
  int node = fake.add("AXButton");
  p::Element e() const { return FakeAx::element(node); }
};

// A success status with no value is reported with error -25212, the same number a real no-value
// answer carries. Only the status text and absent() tell them apart: the null pointer counts as a
// failed read, the real no-value answer as an attribute the element doesn't have.
TEST_F(Access, SuccessWithoutValueIsTheNullPointerFailure) {
  fake.at(node).attrs["AXTitle"] = {ax::kSuccess, std::nullopt};
  const auto r = sem::read_attribute(fake, e(), "AXTitle");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error, -25212);
  EXPECT_EQ(r.status, "success_null_pointer");
  EXPECT_FALSE(r.absent());
  fake.fail(node, "AXTitle", ax::kNoValue);
  EXPECT_TRUE(sem::read_attribute(fake, e(), "AXTitle").absent());
}

// Readers don't coerce between types. Integer 1 is not a boolean, so AXEnabled gives Unknown, the
// same answer as a missing attribute, and integer 3 is not a string. Two widenings are accepted: a
// URL reads as its string, and an integer reads as a double, 3 becoming 3.0.
TEST_F(Access, TypedReadsAcceptOnlyTheirTypes) {
  fake.set(node, "AXURL", p::Value(p::Url{"https://example.org/"}));
  fake.set(node, "AXTitle", p::integer_value(3));
  fake.set(node, "AXEnabled", p::integer_value(1));
  fake.set(node, "AXFocused", p::Value(true));
  fake.set(node, "AXValue", p::float_value(0.25));
  EXPECT_EQ(sem::read_string_attribute(fake, e(), "AXURL"), "https://example.org/");
  EXPECT_EQ(sem::read_string_attribute(fake, e(), "AXTitle"), std::nullopt);
  EXPECT_EQ(sem::read_bool_attribute(fake, e(), "AXEnabled"), Tri::Unknown);
  EXPECT_EQ(sem::read_bool_attribute(fake, e(), "AXFocused"), Tri::True);
  EXPECT_EQ(sem::read_bool_attribute(fake, e(), "AXMissing"), Tri::Unknown);
  EXPECT_EQ(sem::read_number_attribute(fake, e(), "AXValue"), 0.25);
  EXPECT_EQ(sem::read_number_attribute(fake, e(), "AXTitle"), 3.0);
  EXPECT_EQ(sem::read_number_attribute(fake, e(), "AXURL"), std::nullopt);
}

// A usable AXFrame wins over position and size. Zero width, a NaN coordinate, a value of the wrong
// type or no frame at all leads to the fallback, which joins point (5, 6) and size (7, 8) into {5,
// 6, 7, 8}. Without the fallback attributes the result is empty, not the zero-width rectangle.
TEST_F(Access, FrameFallsBackToPositionAndSize) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::optional<p::Value> frame;
    bool position_and_size;
    std::optional<p::Rect> expected;
  };
  const std::vector<Case> cases = {
      {p::Value(p::Rect{1, 2, 30, 40}), true, p::Rect{1, 2, 30, 40}},
      {p::Value(p::Rect{1, 2, 0, 40}), true, p::Rect{5, 6, 7, 8}},
      {p::Value(p::Rect{nan, 2, 30, 40}), true, p::Rect{5, 6, 7, 8}},
      {p::Value(p::Point{1, 2}), true, p::Rect{5, 6, 7, 8}},
      {std::nullopt, true, p::Rect{5, 6, 7, 8}},
      {p::Value(p::Rect{1, 2, 0, 40}), false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Without this, the last row would still find AXPosition and AXSize from earlier rows and give
    // {5, 6, 7, 8} instead of nothing.
    fake.at(node).attrs.clear();
    if (c.frame) fake.set(node, "AXFrame", *c.frame);
    if (c.position_and_size) {
      fake.set(node, "AXPosition", p::Value(p::Point{5, 6}));
      fake.set(node, "AXSize", p::Value(p::Size{7, 8}));
    }
    EXPECT_EQ(sem::read_frame(fake, e()), c.expected);
  }
}

// Without a name list the answer is Unknown, even though the fake would report AXValue as
// settable. With the list, a name that isn't in it is False, and a listed name takes the answer of
// the settable query, which turns False once the set is cleared.
TEST_F(Access, SettabilityNeedsTheNameList) {
  fake.set(node, "AXValue", p::Value(std::string("v")));
  fake.at(node).settable = {"AXValue"};
  const auto names = sem::copy_attribute_names(fake, e());
  EXPECT_EQ(sem::is_attribute_settable(fake, e(), "AXValue", std::nullopt), Tri::Unknown);
  EXPECT_EQ(sem::is_attribute_settable(fake, e(), "AXValue", names), Tri::True);
  EXPECT_EQ(sem::is_attribute_settable(fake, e(), "AXTitle", names), Tri::False);
  fake.at(node).settable.clear();
  EXPECT_EQ(sem::is_attribute_settable(fake, e(), "AXValue", names), Tri::False);
}

// One row of the batch test. The setup runs after the element has its role and title, so it can
// override either of them or change the batch mode.
struct BatchCase {
  std::string name;
  std::function<void(FakeAx&, int)> setup;
  // Order is free here, because both sides are sorted before comparison. The values list below is
  // not sorted and must follow the iteration order of the result.
  Strings diagnostics;
  Strings values;  // names read
  bool incomplete;
};

// AXRole is readable, AXTitle is what most rows disturb, and AXCustom is never set, so it answers
// unsupported. An error inside a slot is recorded but leaves the result complete, even for
// cannot_complete. When the batch yields no usable array, names are read singly; there a failed
// title read marks the result incomplete, while the unsupported AXCustom adds neither a diagnostic
// nor incompleteness.
TEST_F(Access, BatchRecordsEverySlotAndFallbackPath) {
  const Strings names = {"AXRole", "AXTitle", "AXCustom"};
  const std::vector<BatchCase> cases = {
      {"slots", [](FakeAx&, int) {},
       {"ax:unknown_attribute:batch_axvalue:attribute_unsupported"}, {"AXRole", "AXTitle"}, false},
      {"null slot", [](FakeAx& f, int n) { f.at(n).slots["AXTitle"] = std::nullopt; },
       {"ax:AXTitle:batch_slot:null_pointer", "ax:unknown_attribute:batch_axvalue:attribute_unsupported"},
       {"AXRole"}, false},
      {"cfnull slot", [](FakeAx& f, int n) { f.at(n).slots["AXTitle"] = p::Value(p::CFNull{}); },
       {"ax:AXTitle:batch_slot:cfnull", "ax:unknown_attribute:batch_axvalue:attribute_unsupported"},
       {"AXRole"}, false},
      {"undecodable error", [](FakeAx& f, int n) { f.at(n).slots["AXCustom"] = p::Value(p::AXErrorValue{}); },
       {"ax:unknown_attribute:batch_axvalue:decode_failed"}, {"AXRole", "AXTitle"}, false},
      {"error slot", [](FakeAx& f, int n) { f.fail(n, "AXTitle", ax::kCannotComplete); },
       {"ax:AXTitle:batch_axvalue:cannot_complete",
        "ax:unknown_attribute:batch_axvalue:attribute_unsupported"},
       {"AXRole"}, false},
      {"not implemented", [](FakeAx& f, int n) { f.at(n).batch = BatchMode::NotImplemented; },
       {"ax:batch_result:null_array"}, {"AXRole", "AXTitle"}, false},
      {"null array", [](FakeAx& f, int n) { f.at(n).batch = BatchMode::NullArray; },
       {"ax:batch_result:null_array"}, {"AXRole", "AXTitle"}, false},
      {"wrong count", [](FakeAx& f, int n) { f.at(n).batch = BatchMode::WrongCount; },
       {"ax:batch_result:slot_count_mismatch"}, {"AXRole", "AXTitle"}, false},
      {"call error, single read fails",
       [](FakeAx& f, int n) {
         // A failing call leaves two diagnostics, one for the call and one for the missing array.
         // The not-implemented mode leaves only the second.
         f.at(n).batch = BatchMode::CallError;
         f.fail(n, "AXTitle", ax::kCannotComplete);
       },
       {"ax:batch_call:cannot_complete", "ax:batch_result:null_array", "ax:AXTitle:fallback:cannot_complete"},
       {"AXRole"}, true},
      {"single read without value",
       [](FakeAx& f, int n) {
         f.at(n).batch = BatchMode::NotImplemented;
         f.at(n).attrs["AXTitle"] = {ax::kSuccess, std::nullopt};
       },
       {"ax:batch_result:null_array", "ax:AXTitle:fallback:success_null_pointer"}, {"AXRole"}, true},
  };
  for (const auto& c : cases) {
    FakeAx f(FakeBackend::kPid);
    const int n = f.add("AXButton");
    f.set(n, "AXTitle", p::Value(std::string("OK")));
    c.setup(f, n);
    // Taken after setup so that the difference below counts just the calls made by the read.
    const int before = f.calls;
    const auto r = sem::read_attributes_batch(f, FakeAx::element(n), names);
    Strings read;
    for (const auto& [name, _] : r.values) read.push_back(name);
    Strings diagnostics = r.diagnostics;
    std::sort(diagnostics.begin(), diagnostics.end());
    Strings expected = c.diagnostics;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(diagnostics, expected) << c.name;
    EXPECT_EQ(read, c.values) << c.name;
    EXPECT_EQ(r.incomplete, c.incomplete) << c.name;
    // The slot path is one call; every fallback reads each name singly.
    const bool slot_path = f.at(n).batch == BatchMode::Slots;
    // With three names, the slot path costs 1 call and a fallback costs 1 + 3 = 4.
    EXPECT_EQ(f.calls - before, slot_path ? 1 : 1 + static_cast<int>(names.size())) << c.name;
  }
  EXPECT_EQ(sem::read_attributes_batch(fake, e(), names).values.at("AXRole"), p::Value(std::string("AXButton")));
}

// Unsupported and no_value mean the element has no children to give, so an empty list is complete.
// After cannot_complete children may exist unseen, so the list is incomplete. All three still
// leave a diagnostic.
TEST_F(Access, ChildrenCompletenessFollowsTheFailure) {
  struct Case {
    std::optional<p::AXError> error;  // else a list of two children
    bool complete;
    Strings diagnostics;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, {}},
      {ax::kAttributeUnsupported, true, {"ax:AXChildren:slot:attribute_unsupported"}},
      {ax::kNoValue, true, {"ax:AXChildren:slot:no_value"}},
      {ax::kCannotComplete, false, {"ax:AXChildren:slot:cannot_complete"}},
  };
  for (const auto& c : cases) {
    FakeAx f(FakeBackend::kPid);
    const int parent = f.add("AXGroup");
    const int a = f.add("AXButton");
    const int b = f.add("AXButton");
    f.link(parent, a);
    f.link(parent, b);
    // Replaces the list built by the two links, which is why failing rows expect no children.
    if (c.error) f.fail(parent, "AXChildren", *c.error);
    const auto r = sem::read_children(f, FakeAx::element(parent), "AXGroup");
    EXPECT_EQ(r.complete, c.complete);
    EXPECT_EQ(r.diagnostics, c.diagnostics);
    EXPECT_EQ(r.children.size(), c.error ? 0u : 2u);
  }
}

TEST_F(Access, ChildrenSkipNullsAndRejectNonArrays) {
  const int a = fake.add("AXButton");
  // The null entry is skipped with a diagnostic and the repeated element is dropped silently, so
  // three entries give one child. Neither makes the list incomplete.
  fake.set(node, "AXChildren",
           p::Value(p::Array{{std::nullopt, p::Value(FakeAx::element(a)), p::Value(FakeAx::element(a))}}));
  auto r = sem::read_children(fake, e(), "AXButton");
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.children, std::vector<p::Element>{FakeAx::element(a)});
  EXPECT_EQ(r.diagnostics, Strings{"ax:AXChildren:array:null_child_pointer"});

  // A value of the wrong type says nothing about the real children, so this result is incomplete,
  // unlike the unsupported case.
  fake.set(node, "AXChildren", p::Value(std::string("not a list")));
  r = sem::read_children(fake, e(), "AXButton");
  EXPECT_FALSE(r.complete);
  EXPECT_TRUE(r.children.empty());
  EXPECT_EQ(r.diagnostics, Strings{"ax:AXChildren:slot:not_array"});
}

TEST_F(Access, ScrollAreaAddsItsPartsOnce) {
  const int area = fake.add("AXScrollArea");
  const int content = fake.add("AXGroup");
  const int bar = fake.add("AXScrollBar");
  const int button = fake.add("AXButton");
  fake.link(area, content);
  // The bar is reachable both as a child and through AXVerticalScrollBar, yet must appear once.
  // The button is reachable only through its attribute and is appended after the ordinary
  // children.
  fake.link(area, bar);
  fake.set(area, "AXVerticalScrollBar", p::Value(FakeAx::element(bar)));
  fake.set(area, "AXIncrementButton", p::Value(FakeAx::element(button)));
  auto r = sem::read_children(fake, FakeAx::element(area), "AXScrollArea");
  EXPECT_EQ(r.children, (std::vector<p::Element>{FakeAx::element(content), FakeAx::element(bar),
                                                 FakeAx::element(button)}));
  EXPECT_TRUE(r.complete);
  // Compared unsorted, so the order in which the parts are asked for is fixed here. Unsupported
  // parts are noted without making the list incomplete.
  EXPECT_EQ(r.diagnostics, (Strings{"ax:AXDecrementButton:child_fallback:attribute_unsupported",
                                    "ax:AXIncrementPage:child_fallback:attribute_unsupported",
                                    "ax:AXDecrementPage:child_fallback:attribute_unsupported"}));

  // This part is asked for last, so its diagnostic is at the back. One part that can't be read is
  // enough to make the whole list incomplete, even though AXChildren itself was read.
  fake.fail(area, "AXDecrementPage", ax::kCannotComplete);
  r = sem::read_children(fake, FakeAx::element(area), "AXScrollArea");
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.diagnostics.back(), "ax:AXDecrementPage:child_fallback:cannot_complete");
  // Other roles never look for scroll parts.
  EXPECT_EQ(sem::read_children(fake, FakeAx::element(area), "AXGroup").children.size(), 2u);
}

}  // namespace
}  // namespace semtest
