// Machine-readable metadata of one capture: the control list, the indexed
// target projection and the reasons the metadata may be incomplete.
#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "cua/semantic.h"
#include "semantic/text.h"

namespace cua::semantic {

namespace p = cua::platform;

namespace {

// Counted in bytes, not characters, since it is compared with string sizes.
constexpr std::size_t kMaxMetadataBytes = 1024;
// The two users of this limit differ: control_list fails outright at 161 ordinary nodes, while the
// projection keeps the first 160 eligible ones and reports the rest as omitted.
constexpr std::size_t kMaxControls = 160;
constexpr std::string_view kSecureRole = "AXSecureTextField";

constexpr std::array<std::string_view, 7> kObservedActions = {
    "AXPick", "AXPress", "AXConfirm", "AXOpen", "AXShowMenu", "AXIncrement", "AXDecrement"};

// Unknown becomes null, so a reader can tell it from a definite false.
nlohmann::json tri_json(Tri t) {
  if (t == Tri::Unknown) return nullptr;
  return t == Tri::True;
}

// The reference points into the node, or to a static empty string when all three fields are blank,
// so it must not outlive the node. The text is returned raw, without collapsing.
const std::string& control_name(const SemanticNode& n) {
  for (const std::string* s : {&n.title, &n.description, &n.placeholder}) {
    if (!text::is_blank(*s)) return *s;
  }
  static const std::string none;
  return none;
}

// Why a node cannot be listed as a control, or empty.
std::string_view control_failure(const SemanticNode& n, std::unordered_set<std::uint32_t>& seen) {
  // The first failing test names the reason, so a secure field that also has merged entries is
  // reported as secure.
  if (n.role == kSecureRole || n.subrole == kSecureRole) return "secure_control_omitted";
  if (n.merged_native_entries.size() > 1) return "presentation_merged_native_nodes";
  // The insert both tests and records the index, so one set has to be passed for all nodes of a
  // list.
  if (!seen.insert(n.id).second) return "duplicate_native_index";
  if (control_name(n).size() > kMaxMetadataBytes || n.role.size() > kMaxMetadataBytes ||
      n.identifier.size() > kMaxMetadataBytes) {
    return "metadata_field_budget";
  }
  return {};
}

// True if the window appears at any level of the node's chain, not only as its direct parent.
bool chain_belongs_to(const SemanticNode& n, const p::Element& window) {
  return std::any_of(n.live_chain.begin(), n.live_chain.end(),
                     [&](const LiveChainEntry& e) { return e.element == window; });
}

nlohmann::json candidate(const SemanticNode& n) {
  nlohmann::json c = nlohmann::json::object();
  c["index"] = n.id;
  c["role"] = n.role;
  // A name above the limit is not shortened: a name of 1025 bytes gives a null nativeName with
  // status "unknown", whereas a missing name gives null with "absent".
  const bool name_known = n.native_name && n.native_name->size() <= kMaxMetadataBytes;
  c["nativeName"] = name_known ? nlohmann::json(*n.native_name) : nlohmann::json(nullptr);
  c["nativeNameStatus"] = !n.native_name ? "absent" : (name_known ? "known" : "unknown");
  // An empty identifier is treated like a missing one, so requires_expected_identifier is true
  // only when automationId carries text.
  const bool has_id = n.automation_identifier && !n.automation_identifier->empty();
  c["automationId"] = has_id ? nlohmann::json(*n.automation_identifier) : nlohmann::json(nullptr);
  c["requires_expected_identifier"] = has_id;
  c["enabled"] = tri_json(n.enabled);
  nlohmann::json actions = nlohmann::json::array();
  for (const auto& a : n.actions) {
    if (std::find(kObservedActions.begin(), kObservedActions.end(), a) != kObservedActions.end()) {
      actions.push_back(a);
    }
  }
  c["observed_native_actions"] = std::move(actions);
  c["verification"] = "host_probe_required";
  return c;
}

template <class Key, class Hash, class Get>
std::unordered_map<Key, std::size_t, Hash> count_by(const std::vector<SemanticNode>& nodes, Get get) {
  std::unordered_map<Key, std::size_t, Hash> counts;
  for (const auto& n : nodes) ++counts[get(n)];
  return counts;
}

bool projection_possible(const SemanticState& state) {
  return !state.composite_input_scope_unverified && state.observed_window &&
         state.observed_window->element && state.window_pid == state.pid && !state.nodes.empty();
}

}  // namespace

bool is_valid_automation_identifier(std::string_view identifier) {
  return identifier.size() <= kMaxMetadataBytes && !text::is_blank(identifier) &&
         !text::has_control_character(identifier);
}

// The chain runs from the node itself at the front to the application at the back. It must hold
// exactly one application entry, no secure or unknown role and no repeated element.
bool has_valid_live_chain(const SemanticNode& n) {
  const auto& chain = n.live_chain;
  if (chain.empty() || chain.size() > kMaxLiveChain) return false;
  if (chain.back().role != "AXApplication") return false;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const LiveChainEntry& e = chain[i];
    if (i + 1 < chain.size() && e.role == "AXApplication") return false;
    if (e.role == kSecureRole || e.subrole == kSecureRole || e.role == "AXUnknown") return false;
    // Comparing each entry with all earlier ones is quadratic, but the kMaxLiveChain test above
    // bounds the work.
    for (std::size_t j = 0; j < i; ++j) {
      if (chain[j].element == e.element) return false;
    }
  }
  // The front entry must still agree with the node in element, role and subrole; otherwise the
  // chain describes something else.
  const LiveChainEntry& self = chain.front();
  return self.element == n.element && self.role == n.role && self.subrole == n.subrole;
}

// All or nothing: the first node that cannot be listed turns the whole result into its reason, and
// entries built so far are dropped. Menu nodes marked index-only are neither counted nor listed.
std::expected<std::vector<nlohmann::json>, std::string_view> control_list(
    const std::vector<SemanticNode>& nodes) {
  const auto ordinary = std::count_if(nodes.begin(), nodes.end(),
                                      [](const SemanticNode& n) { return !n.native_menu_index_only; });
  if (static_cast<std::size_t>(ordinary) > kMaxControls) return std::unexpected("metadata_node_budget");
  std::vector<nlohmann::json> controls;
  std::unordered_set<std::uint32_t> seen;
  for (const auto& n : nodes) {
    if (n.native_menu_index_only) continue;
    if (const std::string_view failure = control_failure(n, seen); !failure.empty()) {
      return std::unexpected(failure);
    }
    nlohmann::json entry = nlohmann::json::object();
    entry["index"] = n.id;
    entry["name"] = control_name(n);
    entry["role"] = n.role;
    entry["enabled"] = tri_json(n.enabled);
    entry["automationId"] = n.identifier;
    controls.push_back(std::move(entry));
  }
  return controls;
}

// Unlike control_list, an unsuitable node is left out and only sets "omitted"; the others remain.
// When the state as a whole does not qualify, the candidates stay empty and "omitted" is true.
nlohmann::json indexed_target_projection(const SemanticState& state) {
  nlohmann::json candidates = nlohmann::json::array();
  bool omitted = !projection_possible(state);
  if (!omitted) {
    // Counting comes before selection so that every node sharing an id or element is dropped, not
    // just the later ones. Both lookups below find their key because the counts come from the same
    // nodes.
    const auto ids = count_by<std::uint32_t, std::hash<std::uint32_t>>(
        state.nodes, [](const SemanticNode& n) { return n.id; });
    const auto elements = count_by<p::Element, p::ElementHash>(
        state.nodes, [](const SemanticNode& n) { return n.element; });
    for (const auto& n : state.nodes) {
      const bool eligible =
          ids.at(n.id) == 1 && elements.at(n.element) == 1 && n.merged_native_entries.size() <= 1 &&
          has_valid_live_chain(n) && n.live_chain_failure.empty() &&
          n.role.size() <= kMaxMetadataBytes &&
          (!n.automation_identifier || n.automation_identifier->empty() ||
           is_valid_automation_identifier(*n.automation_identifier)) &&
          !n.native_menu_index_only && chain_belongs_to(n, state.observed_window->element) &&
          candidates.size() < kMaxControls;
      if (eligible) {
        candidates.push_back(candidate(n));
      } else {
        omitted = true;
      }
    }
  }
  nlohmann::json out = nlohmann::json::object();
  out["schema"] = 1;
  out["scope"] = "observed_window";
  out["semantics"] = "per_index_snapshot_candidate";
  out["coverage"] = "partial";
  out["requires_live_validation"] = true;
  out["omitted"] = omitted;
  out["candidates"] = std::move(candidates);
  return out;
}

std::vector<std::string> metadata_reasons(const SemanticState& state) {
  const auto controls = control_list(state.nodes);
  const bool flagged = state.composite_input_scope_unverified || state.snapshot_incomplete;
  // With neither flag set and a usable control list, the result is empty even if state.reasons has
  // entries.
  if (!flagged && controls) return {};
  std::vector<std::string> reasons(state.reasons.begin(), state.reasons.end());
  if (state.composite_input_scope_unverified) reasons.emplace_back("composite_input_scope_unverified");
  // The general reason is added only when nothing more specific is present. This runs before the
  // control list's error is appended, so that error does not suppress it.
  if (state.snapshot_incomplete && reasons.empty()) reasons.emplace_back("snapshot_incomplete");
  if (!controls) reasons.emplace_back(controls.error());
  // Sorting must come first, because std::unique removes only neighbouring duplicates.
  std::sort(reasons.begin(), reasons.end());
  reasons.erase(std::unique(reasons.begin(), reasons.end()), reasons.end());
  return reasons;
}

}  // namespace cua::semantic
