// What a capture is worth across observations: stable IDs per process, the
// fingerprint, the loading test and the previous rendering for diffs.
#include <algorithm>
#include <array>
#include <limits>

#include "cua/hashes.h"
#include "cua/semantic.h"
#include "semantic/text.h"

namespace cua::semantic {

namespace {

// Every word a capture or the metadata may record.
constexpr std::array<std::string_view, 31> kReasonWords = {
    "ax_depth_budget", "ax_visit_budget", "render_node_budget", "candidate_not_rendered",
    "candidate_frame_invalid", "ax_header_read_failed", "ax_role_unknown", "ax_header_type_invalid",
    "ax_actions_unavailable", "menu_bar_shallow_scope", "ax_children_incomplete",
    "ax_details_type_invalid", "ax_details_read_failed_unknown", "ax_details_mixed_read_failed",
    "ax_details_selector_read_failed", "ax_details_nonselector_read_failed",
    "security_unknown_or_protected", "window_scope_security_unknown", "secure_control_omitted",
    "duplicate_native_index", "metadata_field_budget", "metadata_node_budget",
    "presentation_merged_native_nodes", "required_role_absent", "unknown_or_invalid_type",
    "depth_budget", "live_chain_geometry", "live_chain_parent", "live_chain_pid",
    "live_chain_security", "cycle"};

constexpr std::string_view kBusyRole = "AXBusyIndicator";
constexpr std::string_view kProgressRole = "AXProgressIndicator";
// No well-formed UTF-8 text contains this byte, so neighbouring fields cannot run together: "ab",
// "c" and "a", "bc" hash differently.
constexpr std::uint8_t kFieldEnd = 0xFF;
// Windows of one process whose last rendering is kept for a diff when they come back.
constexpr std::size_t kRenderingsKept = 16;

void write_field(SipHasher13& h, std::string_view s) {
  h.write(s);
  h.write(std::span<const std::uint8_t>(&kFieldEnd, 1));
}

}  // namespace

void SemanticState::record(std::string_view reason) {
  // Set before the lookup, so a reason outside the table still marks the snapshot incomplete,
  // though its word is dropped.
  snapshot_incomplete = true;
  // The list keeps views of the table, never of the caller's text.
  const auto word = std::find(kReasonWords.begin(), kReasonWords.end(), reason);
  if (word == kReasonWords.end()) return;
  if (std::find(reasons.begin(), reasons.end(), *word) == reasons.end()) reasons.push_back(*word);
}

// Hashes the nodes in order, without their values, frames or ids. Settling can therefore compare
// captures before refresh_ids has numbered them, and a changed value shows only through
// lines_changed_.
std::uint64_t SemanticState::revision() const {
  SipHasher13 h;
  const auto pid_bits = static_cast<std::uint32_t>(pid);
  // Bytes are laid out by shifts, so the hash does not depend on the machine's byte order.
  const std::array<std::uint8_t, 4> pid_le = {
      static_cast<std::uint8_t>(pid_bits), static_cast<std::uint8_t>(pid_bits >> 8),
      static_cast<std::uint8_t>(pid_bits >> 16), static_cast<std::uint8_t>(pid_bits >> 24)};
  h.write(pid_le);
  for (const auto& n : nodes) {
    write_field(h, n.identity_key);
    write_field(h, n.role);
    write_field(h, n.role_description);
    write_field(h, n.label);
    // The flag tells absent text (0) from empty text (1, then the end byte).
    h.write_u64_le(n.text_content ? 1 : 0);
    if (n.text_content) write_field(h, *n.text_content);
    h.write_u64_le(n.merged_native_entries.size());
    for (const auto& entry : n.merged_native_entries) h.write(entry);
  }
  return h.finish();
}

// Without an earlier capture, a progress indicator that has a value does not count as loading.
// With one, going from "40" to "55" does, while "55" twice does not.
bool SemanticState::is_loading(const SemanticState* earlier) const {
  auto moved = [&](const SemanticNode& progress) {
    if (earlier == nullptr) return false;
    // Matched by identity key, since captures compared while settling have no ids yet.
    const auto before = std::ranges::find(earlier->nodes, progress.identity_key, &SemanticNode::identity_key);
    return before != earlier->nodes.end() && before->role == progress.role && before->value != progress.value;
  };
  return std::ranges::any_of(nodes, [&](const SemanticNode& n) {
    if (n.role == kBusyRole || text::ascii_lower(n.label).find("loading") != std::string::npos) return true;
    return n.role == kProgressRole && (n.value.empty() || moved(n));
  });
}

// Empty both without a window and for a window without a frame; run_pipeline reports either as
// NoWindow.
std::optional<platform::Rect> SemanticState::observed_window_frame() const {
  return observed_window ? observed_window->frame : std::nullopt;
}

// Returns the window's position in a list that only grows, so the number stays valid inside id
// keys and renderings. Captures without a window share one entry.
std::size_t SemanticTracker::window_of(IdRegistry& registry, const SemanticState& state) {
  const platform::Element window = state.observed_window ? state.observed_window->element : platform::Element();
  const auto known = std::ranges::find(registry.windows, window);
  if (known != registry.windows.end()) return static_cast<std::size_t>(known - registry.windows.begin());
  registry.windows.push_back(window);
  return registry.windows.size() - 1;
}

// An element seen again in the same window keeps its id; the same identity key in another window
// gets a different one. Nodes of one window with equal keys share an id.
void SemanticTracker::refresh_ids(SemanticState& state) {
  IdRegistry& registry = registries_[state.pid];
  const std::string window = std::to_string(window_of(registry, state)) + "|";
  for (auto& node : state.nodes) {
    const auto [it, inserted] = registry.ids.try_emplace(window + node.identity_key, registry.next_id);
    node.id = it->second;
    // At the maximum the counter stays put: later new nodes share that id rather than wrapping
    // round to ids already given out.
    if (inserted && registry.next_id != std::numeric_limits<std::uint32_t>::max()) ++registry.next_id;
  }
}

std::string SemanticTracker::observe_region(SemanticState& state, bool disable_diff) {
  // Must come first, because the lines below are keyed by node id.
  refresh_ids(state);
  IdRegistry& registry = registries_[state.pid];
  const std::size_t window = window_of(registry, state);
  std::map<std::uint32_t, std::string> lines;
  for (const auto& node : state.nodes) lines.try_emplace(node.id, render_node_line(node));
  auto& renderings = registry.renderings;
  const auto previous = std::ranges::find(renderings, window, &Rendering::window);
  // The last entry is the window observed most recently, as each call appends its own at the end.
  const bool same_window = !renderings.empty() && renderings.back().window == window;
  std::string text = disable_diff || previous == renderings.end() ? render_full_tree(state, lines)
                                                                   : render_diff(state, previous->lines, lines);
  // Returning to a window counts as a change even if its lines are equal. The dereference is valid
  // because same_window implies previous was found, and it must precede the erase and the move
  // below.
  lines_changed_ = !same_window || previous->lines != lines;
  // Erased before the size test, so with 16 kept, looking at one of them again evicts no other.
  if (previous != renderings.end()) renderings.erase(previous);
  // A window's rendering is kept while it is among the last few looked at.
  if (renderings.size() == kRenderingsKept) renderings.erase(renderings.begin());
  renderings.push_back({window, std::move(lines)});
  return text;
}

// Ids, window numbers and renderings go together, since the first and last depend on the window
// numbers.
void SemanticTracker::forget(std::int32_t pid) { registries_.erase(pid); }

}  // namespace cua::semantic
