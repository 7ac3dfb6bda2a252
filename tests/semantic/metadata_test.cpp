/*
 * Checks what is reported about a window's controls: a plain control list, a projection of
 * candidate targets, and the reasons why the metadata is incomplete. The nodes and states are
 * built by hand as healthy samples, and most cases then spoil one property and look for its
 * effect. The three differ in how they fail: the control list is refused whole with one reason,
 * the projection drops the affected nodes and sets its omitted flag, and the reasons gather
 * recorded causes together with a control list failure.
 */
#include <gtest/gtest.h>

#include <functional>

#include "cua/json.h"
#include "cua/semantic.h"
#include "fake_ax.h"

namespace semtest {
namespace {

namespace sem = cua::semantic;
using sem::SemanticNode;
using sem::SemanticState;

// Element numbers for the two upper links of each chain. A node's own element is numbered by its
// ID, so test IDs must stay clear of 1000 and 1001, or a node would share an element with its
// window or application.
constexpr int kApp = 1000;
constexpr int kWindow = 1001;

// A node of the observed window whose chain runs node, window, application.
SemanticNode node(std::uint32_t id, const std::string& role = "AXButton", const std::string& title = "OK") {
  SemanticNode n;
  n.id = id;
  // Different IDs give different elements, and two nodes made with the same ID share one. Cases
  // that need only one kind of clash change the ID or the element afterwards.
  n.element = FakeAx::element(static_cast<int>(id));
  n.role = role;
  n.title = title;
  n.enabled = sem::Tri::True;
  n.native_name = title;
  // AXScrollToVisible is here to be filtered: the projection below lists just AXPress and
  // AXShowMenu.
  n.actions = {"AXPress", "AXScrollToVisible", "AXShowMenu"};
  // The first link repeats the node's element, role and empty subrole. A case that changes one of
  // these on the node must change it here too, or the node is dropped for the mismatch and not for
  // the rule under test.
  n.live_chain = {{n.element, role, "", std::nullopt},
                  {FakeAx::element(kWindow), "AXWindow", "AXStandardWindow", p::Rect{0, 0, 10, 10}},
                  {FakeAx::element(kApp), "AXApplication", "", std::nullopt}};
  return n;
}

SemanticState state_with(std::vector<SemanticNode> nodes) {
  SemanticState s;
  s.pid = 7;
  // Equal to pid because a window of another process empties the whole projection.
  s.window_pid = 7;
  // The same element as the middle link of each chain, which ties the nodes to the observed
  // window.
  s.observed_window = sem::WindowRecord{FakeAx::element(kWindow), p::Rect{0, 0, 10, 10}, false, 1};
  s.nodes = std::move(nodes);
  return s;
}

TEST(ControlList, ListsOrdinaryNodes) {
  // Without a title the name comes from the description, with its spaces kept, or from the
  // placeholder, as in the field below. An unknown enabled state is written as null, and a missing
  // identifier as an empty string.
  auto save = node(3, "AXButton", "");
  save.description = "  Save ";
  save.enabled = sem::Tri::Unknown;
  auto field = node(4, "AXTextField", "");
  field.placeholder = "Search";
  field.identifier = "search";
  auto menu = node(5, "AXMenuBarItem", "File");
  menu.native_menu_index_only = true;
  const auto controls = sem::control_list({save, field, menu});
  ASSERT_TRUE(controls) << controls.error();
  // The menu entry is left out without making the list fail.
  ASSERT_EQ(controls->size(), 2u);
  EXPECT_EQ(cua::json::dump((*controls)[0]),
            R"({"automationId":"","enabled":null,"index":3,"name":"  Save ","role":"AXButton"})");
  EXPECT_EQ(cua::json::dump((*controls)[1]),
            R"({"automationId":"search","enabled":true,"index":4,"name":"Search","role":"AXTextField"})");
}

TEST(ControlList, FailuresDiscardTheList) {
  struct Case {
    std::string_view reason;
    // Changes a healthy pair of nodes, so the reason returned can come from this change alone.
    std::function<void(std::vector<SemanticNode>&)> spoil;
  };
  const std::vector<Case> cases = {
      {"metadata_node_budget",
       [](auto& nodes) {
         // Adds 159 nodes, IDs 10 to 168, to the two already there: 161, one over the budget of
         // 160.
         for (std::uint32_t i = 10; i < 169; ++i) nodes.push_back(node(i));
       }},
      {"secure_control_omitted", [](auto& nodes) { nodes[1].subrole = "AXSecureTextField"; }},
      {"presentation_merged_native_nodes", [](auto& nodes) { nodes[1].merged_native_entries = {"a", "b"}; }},
      {"duplicate_native_index", [](auto& nodes) { nodes[1].id = nodes[0].id; }},
      {"metadata_field_budget", [](auto& nodes) { nodes[1].title = std::string(1025, 'x'); }},
      {"metadata_field_budget", [](auto& nodes) { nodes[1].identifier = std::string(1025, 'x'); }},
  };
  for (const auto& c : cases) {
    std::vector<SemanticNode> nodes = {node(1), node(2)};
    c.spoil(nodes);
    const auto controls = sem::control_list(nodes);
    ASSERT_FALSE(controls) << c.reason;
    EXPECT_EQ(controls.error(), c.reason);
  }
  // 160 ordinary nodes and any number of menu-bar entries fit.
  std::vector<SemanticNode> nodes;
  for (std::uint32_t i = 0; i < 170; ++i) {
    nodes.push_back(node(i));
    // IDs 160 to 169 become menu entries, so 170 nodes still hold just 160 that count.
    nodes.back().native_menu_index_only = i >= 160;
  }
  EXPECT_TRUE(sem::control_list(nodes));
  // The largest title that fits; the case above fails with 1025.
  nodes[0].title = std::string(1024, 'x');
  EXPECT_TRUE(sem::control_list(nodes));
}

TEST(Projection, CandidateCarriesItsFields) {
  auto long_name = node(2);
  // Too long to report, so nativeName is null with the status "unknown". The reset name below is
  // also null but "absent", so a reader can tell a withheld name from a missing one.
  long_name.native_name = std::string(2000, 'n');
  // A node with an automation identifier also gets requires_expected_identifier set to true; the
  // other two have none and get false.
  long_name.automation_identifier = "save-button";
  auto no_name = node(3);
  no_name.native_name.reset();
  const auto projection = sem::indexed_target_projection(state_with({node(1), long_name, no_name}));
  EXPECT_EQ(cua::json::dump(projection),
            R"({"candidates":[)"
            R"({"automationId":null,"enabled":true,"index":1,"nativeName":"OK","nativeNameStatus":"known",)"
            R"("observed_native_actions":["AXPress","AXShowMenu"],"requires_expected_identifier":false,)"
            R"("role":"AXButton","verification":"host_probe_required"},)"
            R"({"automationId":"save-button","enabled":true,"index":2,"nativeName":null,"nativeNameStatus":"unknown",)"
            R"("observed_native_actions":["AXPress","AXShowMenu"],"requires_expected_identifier":true,)"
            R"("role":"AXButton","verification":"host_probe_required"},)"
            R"({"automationId":null,"enabled":true,"index":3,"nativeName":null,"nativeNameStatus":"absent",)"
            R"("observed_native_actions":["AXPress","AXShowMenu"],"requires_expected_identifier":false,)"
            R"("role":"AXButton","verification":"host_probe_required"}],)"
            R"("coverage":"partial","omitted":false,"requires_live_validation":true,"schema":1,)"
            R"("scope":"observed_window","semantics":"per_index_snapshot_candidate"})");
}

TEST(Projection, EveryCandidateRuleLeavesTheNodeOut) {
  // Each change leaves node 1 unfit, and the two sharing cases hit node 2 as well. Node 0 is never
  // touched, so it shows that one bad node doesn't empty the list.
  const std::vector<std::pair<std::string, std::function<void(std::vector<SemanticNode>&)>>> cases = {
      {"shared id", [](auto& n) { n[2].id = n[1].id; }},
      {"shared element", [](auto& n) { n[2].element = n[1].element; n[2].live_chain[0].element = n[1].element; }},
      {"merged entries", [](auto& n) { n[1].merged_native_entries = {"a", "b"}; }},
      {"no chain", [](auto& n) { n[1].live_chain.clear(); }},
      {"chain without application", [](auto& n) { n[1].live_chain.pop_back(); }},
      {"application inside", [](auto& n) { n[1].live_chain[1].role = "AXApplication"; }},
      {"secure ancestor", [](auto& n) { n[1].live_chain[1].subrole = "AXSecureTextField"; }},
      {"unknown ancestor", [](auto& n) { n[1].live_chain[1].role = "AXUnknown"; }},
      {"element twice", [](auto& n) { n[1].live_chain[1].element = n[1].element; }},
      {"chain of 33", [](auto& n) {
         auto& chain = n[1].live_chain;
         // Thirty links added to the usual three make 33. They go in after the first, so the
         // node's own link and the application stay at the ends, and their new element numbers
         // avoid the repeated element rule.
         for (int i = 0; i < 30; ++i) chain.insert(chain.begin() + 1, {FakeAx::element(2000 + i), "AXGroup", "", {}});
       }},
      {"chain of someone else", [](auto& n) { n[1].live_chain[0].element = FakeAx::element(999); }},
      {"chain with another role", [](auto& n) { n[1].live_chain[0].subrole = "AXToggle"; }},
      {"chain walk failed", [](auto& n) { n[1].live_chain_failure = "live_chain_parent"; }},
      {"role of 1025 bytes", [](auto& n) {
         n[1].role = std::string(1025, 'r');
         // Keeps the chain in step with the node, so that the length of the role is the one thing
         // wrong.
         n[1].live_chain[0].role = n[1].role;
       }},
      {"blank automation id", [](auto& n) { n[1].automation_identifier = "   "; }},
      {"control character in automation id", [](auto& n) { n[1].automation_identifier = "a\x01"; }},
      {"C1 control in automation id", [](auto& n) { n[1].automation_identifier = "a\u0085b"; }},
      {"automation id of 1025 bytes", [](auto& n) { n[1].automation_identifier = std::string(1025, 'a'); }},
      {"other window", [](auto& n) { n[1].live_chain[1].element = FakeAx::element(1002); }},
      {"native menu entry", [](auto& n) { n[1].native_menu_index_only = true; }},
  };
  for (const auto& [name, spoil] : cases) {
    std::vector<SemanticNode> nodes = {node(0), node(1), node(2)};
    spoil(nodes);
    const auto projection = sem::indexed_target_projection(state_with(nodes));
    EXPECT_TRUE(projection["omitted"].get<bool>()) << name;
    for (const auto& c : projection["candidates"]) EXPECT_NE(c["index"], 1) << name;
    // Index 0 must come first, so the survivors keep their order.
    EXPECT_EQ(projection["candidates"][0]["index"], 0) << name;
  }
  // Both nodes that share an element are out.
  std::vector<SemanticNode> nodes = {node(0), node(1), node(2)};
  nodes[2].element = nodes[1].element;
  nodes[2].live_chain[0].element = nodes[1].element;
  // Of three nodes, the two that share an element both go and one is left; neither is kept as the
  // first holder.
  EXPECT_EQ(sem::indexed_target_projection(state_with(nodes))["candidates"].size(), 1u);
  // An empty automation identifier is no identifier; a valid one is kept.
  nodes = {node(0), node(1)};
  // Reported as null with nothing omitted, unlike the identifier of three spaces above, which
  // drops its node.
  nodes[0].automation_identifier = "";
  nodes[1].automation_identifier = "id";
  const auto projection = sem::indexed_target_projection(state_with(nodes));
  EXPECT_FALSE(projection["omitted"].get<bool>());
  EXPECT_EQ(projection["candidates"][0]["automationId"], nullptr);
}

TEST(Projection, WholeStateRulesOmitEverything) {
  const std::vector<std::pair<std::string, std::function<void(SemanticState&)>>> cases = {
      {"modal scope", [](auto& s) { s.composite_input_scope_unverified = true; }},
      {"no window", [](auto& s) { s.observed_window.reset(); }},
      {"window of another process", [](auto& s) { s.window_pid = 8; }},
      {"no nodes", [](auto& s) { s.nodes.clear(); }},
  };
  for (const auto& [name, spoil] : cases) {
    // One healthy node, which would be a candidate if the state around it were sound.
    SemanticState s = state_with({node(0)});
    spoil(s);
    const auto projection = sem::indexed_target_projection(s);
    EXPECT_TRUE(projection["omitted"].get<bool>()) << name;
    EXPECT_TRUE(projection["candidates"].empty()) << name;
  }
  std::vector<SemanticNode> many;
  // One more than the limit. Where the control list fails, the projection keeps 160 candidates and
  // sets omitted.
  for (std::uint32_t i = 0; i < 161; ++i) many.push_back(node(i));
  const auto projection = sem::indexed_target_projection(state_with(many));
  EXPECT_EQ(projection["candidates"].size(), 160u);
  EXPECT_TRUE(projection["omitted"].get<bool>());
}

TEST(MetadataReasons, ExplainIncompleteMetadata) {
  SemanticState s = state_with({node(0)});
  EXPECT_TRUE(sem::metadata_reasons(s).empty());
  // With no recorded cause the flag is reported under its own name. Once causes are recorded,
  // further down, that general reason is no longer listed although the flag is still set.
  s.snapshot_incomplete = true;
  EXPECT_EQ(sem::metadata_reasons(s), std::vector<std::string>{"snapshot_incomplete"});
  s.record("menu_bar_shallow_scope");
  s.record("candidate_not_rendered");
  // Recording a reason again adds nothing, and reasons keep the order in which they first came.
  s.record("menu_bar_shallow_scope");
  EXPECT_EQ(s.reasons, (std::vector<std::string_view>{"menu_bar_shallow_scope", "candidate_not_rendered"}));
  s.composite_input_scope_unverified = true;
  s.nodes[0].subrole = "AXSecureTextField";
  // Two reasons were recorded, one comes from the scope flag and one from the control list, which
  // fails on the secure subrole. The result is sorted by name, not by time of recording.
  EXPECT_EQ(sem::metadata_reasons(s),
            (std::vector<std::string>{"candidate_not_rendered", "composite_input_scope_unverified",
                                      "menu_bar_shallow_scope", "secure_control_omitted"}));
  // A failing control list alone makes the metadata incomplete.
  SemanticState plain = state_with({node(0), node(0)});
  EXPECT_EQ(sem::metadata_reasons(plain), std::vector<std::string>{"duplicate_native_index"});
}

}  // namespace
}  // namespace semtest
