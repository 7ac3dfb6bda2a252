// SemanticState::capture_pid: the bounded walk of one application's focused
// window and menu bar.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "cua/platform/backend.h"
#include "cua/semantic.h"
#include "semantic/capture_parts.h"
#include "semantic/text.h"

namespace cua::semantic {

namespace p = cua::platform;

namespace {

// Captures one application's window as a flat list of nodes, read through the platform's
// accessibility interface. capture_pid checks who owns the process, picks a root window, then runs
// one Walker over that window and the menu bar items. The Walker reads each element in batches,
// appends the nodes worth showing to the shared SemanticState, and records a short word for each
// gap or limit it meets, so a partial result is still returned. Passes over the finished list
// settle focus, selection, labels and identity keys, in that order. The process identity is read
// again at the end, and a changed one discards the capture.
constexpr float kOpeningTimeoutSeconds = 1.0f;
constexpr float kCallTimeoutSeconds = 0.2f;

const std::array<std::string, 2> kHeaderNames = {"AXRole", "AXSubrole"};
// Leaves out AXHelp, AXURL and AXValue, so for menu bar items those lookups find nothing and the
// node's help, url and value stay empty without being recorded as a wrong type.
const std::array<std::string, 7> kMenuDetailNames = {
    "AXRoleDescription", "AXPlaceholderValue", "AXIdentifier", "AXEnabled",
    "AXFrame", "AXPosition", "AXSize"};
// AXValue stays last: a secure field reads the first nine only.
const std::array<std::string, 10> kDetailNames = {
    "AXRoleDescription", "AXPlaceholderValue", "AXIdentifier", "AXHelp", "AXURL",
    "AXEnabled", "AXFrame", "AXPosition", "AXSize", "AXValue"};
const std::array<std::string, 3> kTextNames = {"AXTitle", "AXDescription", "AXFocused"};

// Attributes the control list and the selectors are built from.
constexpr std::array<std::string_view, 5> kSelectorAttributes = {
    "AXTitle", "AXDescription", "AXPlaceholderValue", "AXIdentifier", "AXEnabled"};

// Consulted only by Walker::keeps, as the last chance for a node that has no label, no focus and
// no actions.
constexpr std::array<std::string_view, 25> kRenderableRoles = {
    "AXRow", "AXTab", "AXLink", "AXWindow", "AXButton", "AXSlider", "AXWebArea",
    "AXMenuBar", "AXCheckBox", "AXComboBox", "AXMenuItem", "AXTabGroup", "AXTextArea",
    "AXScrollBar", "AXTextField", "AXScrollArea", "AXStaticText", "AXMenuBarItem",
    "AXPopUpButton", "AXRadioButton", "AXSearchField", "AXBusyIndicator",
    "AXValueIndicator", "AXSecureTextField", "AXProgressIndicator"};

// Ancestors with these roles must have a usable frame, or the live chain built through them fails.
constexpr std::array<std::string_view, 3> kChainWindowRoles = {"AXWindow", "AXSheet", "AXDrawer"};
constexpr std::array<std::string_view, 3> kModalSubroles = {"AXSheet", "AXSystemDialog", "AXDialog"};
constexpr std::string_view kSecureRole = "AXSecureTextField";

template <class List>
bool listed(const List& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The returned pointer points into the batch, so the batch must outlive every use of it.
const p::Value* find_value(const BatchRead& batch, std::string_view name) {
  const auto it = batch.values.find(name);
  return it == batch.values.end() ? nullptr : &it->second;
}

// A string attribute of a batch; a value of another type is recorded.
std::string batch_string(const BatchRead& batch, std::string_view name, bool& type_invalid) {
  // An attribute that is missing gives an empty string and leaves type_invalid alone; only a value
  // that is present but not text sets the flag. The flag is never cleared here, so one flag can
  // gather the result of several calls.
  const p::Value* v = find_value(batch, name);
  if (v == nullptr) return {};
  auto s = string_of(*v);
  if (!s) type_invalid = true;
  return s.value_or(std::string());
}

// AXValue as text: strings, URLs, numbers and booleans.
std::string value_text(const p::Value& v, bool& type_invalid) {
  if (auto s = string_of(v)) return *s;
  // Integers are printed exactly and only doubles go through format_number: 42 gives "42" and 0.5
  // gives "0.5".
  if (const auto* n = v.get<p::Number>()) {
    if (const auto* i = std::get_if<std::int64_t>(&n->value)) return std::to_string(*i);
    return format_number(std::get<double>(n->value));
  }
  if (const bool* b = v.get<bool>()) return *b ? "1" : "0";
  type_invalid = true;
  return {};
}

// When known is false, read_node treats the element as possibly secure and does not ask for its
// AXValue. An empty role alone does not clear it.
struct Header {
  std::string role;
  std::string subrole;
  bool known = true;  // role and subrole could be read
};

// One Walker serves a whole capture: the visit count and the cache of ancestor chains carry over
// from the window walk to the menu bar items.
class Walker {
 public:
  Walker(p::Accessibility& ax, SemanticState& state) : ax_(ax), state_(state) {}

  // Walks depth first and stores a parent before its children, so the order of state_.nodes
  // follows the tree. Siblings keep the order in which read_children returned them.
  void visit(const p::Element& element, int depth, bool menu_mode) {
    // Both limits are tested before the element is read. Depth starts at 0, so the deepest level
    // visited is kMaxWalkDepth - 1. When both limits are reached at once, the visit budget is the
    // one recorded.
    if (depth >= kMaxWalkDepth || visited_ >= kMaxVisitedElements) {
      state_.record(visited_ >= kMaxVisitedElements ? "ax_visit_budget" : "ax_depth_budget");
      return;
    }
    ++visited_;
    if (menu_mode) state_.record("menu_bar_shallow_scope");
    const Header header = read_header(element);
    SemanticNode node = read_node(element, header, depth, menu_mode);
    std::vector<p::Element> children;
    // Menu bar items are read without their children, so the contents of the menus never enter the
    // node list.
    if (!menu_mode) {
      ChildrenRead read = read_children(ax_, element, header.role);
      if (!read.complete) state_.record("ax_children_incomplete");
      children = std::move(read.children);
    }
    // The chain has to be attached before the node is moved into the list. A rejected node costs
    // no chain reads.
    if (keeps(node)) {
      attach_live_chain(node);
      state_.nodes.push_back(std::move(node));
    }
    // Children are visited even when their parent was not kept; otherwise a container without a
    // usable frame would hide everything inside it.
    for (const auto& child : children) visit(child, depth + 1, false);
  }

 private:
  Header read_header(const p::Element& element) {
    const BatchRead batch = read_attributes_batch(ax_, element, kHeaderNames);
    Header h;
    bool type_invalid = false;
    h.role = batch_string(batch, "AXRole", type_invalid);
    h.subrole = batch_string(batch, "AXSubrole", type_invalid);
    if (type_invalid) state_.record("ax_header_type_invalid");
    if (batch.incomplete || !batch.failed.empty()) state_.record("ax_header_read_failed");
    // A role or subrole of the wrong type, or a failed read, means a secure field can't be ruled
    // out. An element that simply reports no role stays known and is recorded as ax_role_unknown
    // instead.
    h.known = !type_invalid && batch.failed.empty();
    if (h.known && (h.role.empty() || h.role == "AXUnknown")) state_.record("ax_role_unknown");
    return h;
  }

  void record_detail_failures(const std::vector<std::string>& failed) {
    if (failed.empty()) return;
    // Sorts the failures by whether they touch attributes that selectors use. With AXTitle and
    // AXHelp failed, one of two is a selector attribute, so the mixed word is recorded; AXTitle
    // alone gives the selector word.
    const auto selectors = std::count_if(failed.begin(), failed.end(), [](const std::string& n) {
      return listed(kSelectorAttributes, n);
    });
    if (selectors == 0) {
      state_.record("ax_details_nonselector_read_failed");
    } else if (static_cast<std::size_t>(selectors) == failed.size()) {
      state_.record("ax_details_selector_read_failed");
    } else {
      state_.record("ax_details_mixed_read_failed");
    }
  }

  // Fills a node from two batches plus separate calls for the structural identifier, settability,
  // selection and actions. Failures are recorded in the state and leave their fields empty or
  // unknown; the node itself is always returned.
  SemanticNode read_node(const p::Element& element, const Header& header, int depth, bool menu_mode) {
    SemanticNode n;
    n.element = element;
    n.role = header.role;
    n.subrole = header.subrole;
    n.depth = depth;
    n.native_menu_index_only = menu_mode;
    // Either field may mark a password field, so both are compared.
    const bool secure = header.role == kSecureRole || header.subrole == kSecureRole;
    if (secure) state_.record("secure_control_omitted");
    // A field that might be secure is never asked for its value.
    if (!header.known) state_.record("security_unknown_or_protected");
    const bool reads_value = !menu_mode && !secure && header.known;

    std::span<const std::string> names = menu_mode ? std::span<const std::string>(kMenuDetailNames)
                                                   : std::span<const std::string>(kDetailNames);
    // Drops the last name, AXValue, from the request itself, so the value of a secure or
    // unidentified element is never fetched. This depends on the order of kDetailNames.
    if (!menu_mode && !reads_value) names = names.first(kDetailNames.size() - 1);
    const BatchRead details = read_attributes_batch(ax_, element, names);
    const BatchRead texts = read_attributes_batch(ax_, element, kTextNames);

    bool type_invalid = false;
    n.role_description = batch_string(details, "AXRoleDescription", type_invalid);
    n.placeholder = batch_string(details, "AXPlaceholderValue", type_invalid);
    n.identifier = batch_string(details, "AXIdentifier", type_invalid);
    n.structural_identifier = ax_.structural_identifier(element).value_or(std::string());
    n.help = batch_string(details, "AXHelp", type_invalid);
    n.url = batch_string(details, "AXURL", type_invalid);
    n.title = batch_string(texts, "AXTitle", type_invalid);
    n.description = batch_string(texts, "AXDescription", type_invalid);
    const p::Value* enabled = find_value(details, "AXEnabled");
    n.enabled = bool_of(enabled);
    const p::Value* focused = find_value(texts, "AXFocused");
    // Testing for presence first keeps an attribute the element does not have from being reported
    // as one with a wrong type.
    if ((enabled && n.enabled == Tri::Unknown) || (focused && bool_of(focused) == Tri::Unknown)) {
      type_invalid = true;
    }
    n.focused = bool_of(focused) == Tri::True;
    n.frame = frame_of(find_value(details, "AXFrame"), find_value(details, "AXPosition"),
                       find_value(details, "AXSize"));
    const p::Value* value = reads_value ? find_value(details, "AXValue") : nullptr;
    if (value != nullptr) {
      n.value = value_text(*value, type_invalid);
      // Only a real string counts as text content. A static text whose value is a number still
      // gets n.value, but not text_content.
      if (header.role == "AXStaticText" && value->get<std::string>() != nullptr) n.text_content = n.value;
      // Asked only when a value was read, which saves the extra calls for elements without one and
      // leaves secure fields out.
      n.value_settable = is_attribute_settable(ax_, element, "AXValue",
                                               copy_attribute_names(ax_, element)) == Tri::True;
    }
    if (type_invalid) state_.record("ax_details_type_invalid");
    // The failures of both batches are joined before sorting them, so one element records a single
    // word, and a failure in each batch can still come out as mixed.
    std::vector<std::string> failed = details.failed;
    failed.insert(failed.end(), texts.failed.begin(), texts.failed.end());
    record_detail_failures(failed);

    n.selected = read_bool_attribute(ax_, element, "AXSelected");
    p::CopyNamesResult actions = ax_.copy_action_names(element);
    if (actions.error == p::ax::kSuccess && actions.names) {
      n.actions = std::move(*actions.names);
    } else if (!means_absent(actions.error)) {
      state_.record("ax_actions_unavailable");
    }
    // node_label reads title, description, value and placeholder, so it must run after all four
    // are set.
    n.label = node_label(n);
    if (!n.title.empty()) n.native_name = n.title;
    if (find_value(details, "AXIdentifier") != nullptr) n.automation_identifier = n.identifier;
    return n;
  }

  // Records the reason for a refusal as well as deciding it. The tests run in order and the first
  // that fails is the only one recorded.
  bool keeps(const SemanticNode& n) {
    if (!n.frame || !is_render_frame(*n.frame)) {
      state_.record("candidate_frame_invalid");
      return false;
    }
    // Counts kept nodes, not visited ones. The walk goes on after this limit, until the visit
    // budget or the tree ends it.
    if (state_.nodes.size() >= kMaxRenderedNodes) {
      state_.record("render_node_budget");
      return false;
    }
    // One of the four is enough to keep a node: a label, focus, an action or a listed role. An
    // unnamed AXGroup without actions or focus is dropped, while an unnamed AXButton stays.
    if (n.label.empty() && !n.focused && n.actions.empty() && !listed(kRenderableRoles, n.role)) {
      state_.record("candidate_not_rendered");
      return false;
    }
    return true;
  }

  // A failed chain does not remove the node: it is kept with the failure word and without chain
  // entries.
  void attach_live_chain(SemanticNode& node) {
    ChainResult chain = live_chain(node.element);
    if (!chain.failure.empty()) {
      node.live_chain_failure = chain.failure;
      state_.record(chain.failure);
      return;
    }
    // An ancestor of unknown role counts as a security concern too, since it might be a protected
    // one.
    const bool secure = std::any_of(chain.entries.begin(), chain.entries.end(), [](const auto& e) {
      return e.role == kSecureRole || e.subrole == kSecureRole || e.role == "AXUnknown";
    });
    if (secure) state_.record("live_chain_security");
    node.live_chain = std::move(chain.entries);
  }

  // An empty failure means success. The view is only ever given string literals, which live as
  // long as the program.
  struct ChainResult {
    std::vector<LiveChainEntry> entries;
    std::string_view failure;
  };

  static ChainResult chain_failure(std::string_view word) { return {{}, word}; }

  // Up from the element through AXParent to the application. Chains of
  // ancestors already walked in this capture are reused.
  ChainResult live_chain(const p::Element& start) {
    std::vector<LiveChainEntry> path;
    const std::vector<LiveChainEntry>* tail = nullptr;
    p::Element current = start;
    while (true) {
      // Stops at the first ancestor with a stored chain. After A under window W is walked, the
      // chains for A, W and the application are stored; a sibling B then reads only itself and
      // joins W's chain to get B, W, application.
      if (const auto it = chains_.find(current); it != chains_.end()) {
        tail = &it->second;
        break;
      }
      // An element that is its own ancestor would otherwise send the loop round until the length
      // limit, and be reported as too deep instead of as a cycle.
      const bool repeated = std::any_of(path.begin(), path.end(),
                                        [&](const auto& e) { return e.element == current; });
      if (repeated) return chain_failure("cycle");
      const p::PidResult pid = ax_.get_pid(current);
      // Every newly walked ancestor must belong to the captured process, so a chain can't lead
      // through another process's elements.
      if (pid.error != p::ax::kSuccess || pid.pid != state_.pid) return chain_failure("live_chain_pid");
      const BatchRead header = read_attributes_batch(ax_, current, kHeaderNames);
      const p::Value* role = find_value(header, "AXRole");
      const p::Value* subrole = find_value(header, "AXSubrole");
      // The role is required, while a missing subrole or one that is not a string just becomes
      // empty.
      if (role == nullptr || !role->get<std::string>()) return chain_failure("ax_header_read_failed");
      LiveChainEntry entry{current, *role->get<std::string>(),
                           subrole && subrole->get<std::string>() ? *subrole->get<std::string>() : "",
                           std::nullopt};
      if (listed(kChainWindowRoles, entry.role)) {
        entry.frame = read_frame(ax_, current);
        if (!entry.frame || !is_render_frame(*entry.frame)) return chain_failure("live_chain_geometry");
      }
      path.push_back(std::move(entry));
      // The application is the top of the chain, so the loop ends before asking it for a parent.
      // Any other element without a readable parent makes the chain fail.
      if (path.back().role == "AXApplication") break;
      const AttributeRead parent = read_attribute(ax_, current, "AXParent");
      const p::Element* up = parent.ok() ? parent.value->get<p::Element>() : nullptr;
      if (up == nullptr || !*up) return chain_failure("live_chain_parent");
      // Tested before moving up, so at most kMaxLiveChain elements are read even if the
      // application is never reached.
      if (path.size() == kMaxLiveChain) return chain_failure("depth_budget");
      current = *up;
    }
    if (tail != nullptr) {
      // The new part must not share an element with the stored part, or the joined chain would
      // hold the same element twice.
      for (const auto& mine : path) {
        const bool again = std::any_of(tail->begin(), tail->end(),
                                       [&](const auto& e) { return e.element == mine.element; });
        if (again) return chain_failure("cycle");
      }
      path.insert(path.end(), tail->begin(), tail->end());
    }
    // The loop's own limit counts only the newly read part, so the joined length needs this second
    // test.
    if (path.size() > kMaxLiveChain) return chain_failure("depth_budget");
    for (std::size_t i = 0; i < path.size(); ++i) {
      // A stored element's ancestors are stored as well, so the first one found ends the loop.
      // Only complete chains get here, which keeps failed ones out of the cache.
      if (chains_.contains(path[i].element)) break;
      chains_.emplace(path[i].element, std::vector<LiveChainEntry>(path.begin() + static_cast<std::ptrdiff_t>(i), path.end()));
    }
    return {std::move(path), {}};
  }

  p::Accessibility& ax_;
  SemanticState& state_;
  std::size_t visited_ = 0;
  std::unordered_map<p::Element, std::vector<LiveChainEntry>, p::ElementHash> chains_;
};

// Gives nothing for a failed read, a value of another type and a null element alike. Callers that
// need the error itself use read_attribute.
std::optional<p::Element> element_attribute(p::Accessibility& ax, const p::Element& e,
                                            std::string_view name) {
  const AttributeRead r = read_attribute(ax, e, name);
  const p::Element* element = r.ok() ? r.value->get<p::Element>() : nullptr;
  if (element == nullptr || !*element) return std::nullopt;
  return *element;
}

// A window is usable only if its frame can be read and passes is_render_frame. The last two fields
// are placeholders; capture_pid fills in minimized and window_count for the observed window.
std::optional<WindowRecord> usable_window(p::Accessibility& ax, const std::optional<p::Element>& w) {
  if (!w) return std::nullopt;
  auto frame = read_frame(ax, *w);
  if (!frame || !is_render_frame(*frame)) return std::nullopt;
  return WindowRecord{*w, frame, false, 0};
}

// The elements the application's AXWindows lists; none when it cannot be read.
std::vector<p::Element> listed_windows(p::Accessibility& ax, const p::Element& app) {
  std::vector<p::Element> windows;
  const AttributeRead r = read_attribute(ax, app, "AXWindows");
  const p::Array* list = r.ok() ? r.value->get<p::Array>() : nullptr;
  if (list == nullptr) return windows;
  for (const auto& item : list->items) {
    const p::Element* e = item ? item->get<p::Element>() : nullptr;
    if (e != nullptr && *e) windows.push_back(*e);
  }
  return windows;
}

// The focused window, else the main window, else the first usable listed one.
std::optional<WindowRecord> choose_root(p::Accessibility& ax, const p::Element& app,
                                        const std::optional<p::Element>& focused) {
  if (auto w = usable_window(ax, focused)) return w;
  if (auto w = usable_window(ax, element_attribute(ax, app, "AXMainWindow"))) return w;
  for (const auto& e : listed_windows(ax, app)) {
    if (auto w = usable_window(ax, e)) return w;
  }
  return std::nullopt;
}

// The usable window of the application with that title.
std::optional<WindowRecord> titled_window(p::Accessibility& ax, const p::Element& app, std::string_view title) {
  for (const auto& e : listed_windows(ax, app)) {
    // The title must match exactly, and a window without a readable title never matches. If
    // several share the title, the first usable one wins.
    if (read_string_attribute(ax, e, "AXTitle") != title) continue;
    if (auto w = usable_window(ax, e)) return w;
  }
  return std::nullopt;
}

// A sheet is shown inside the main window, which the observation then covers;
// the coherence check compares the same window.
WindowRecord observed_window_for(p::Accessibility& ax, const p::Element& app, const WindowRecord& root,
                                 bool modal) {
  // Returns the root unchanged unless it is a sheet and the main window and its frame can be read.
  // Only the observed window changes: the walk still starts at the sheet.
  if (!modal || !drawn_in_main_window(ax, root.element)) return root;
  const auto main = element_attribute(ax, app, "AXMainWindow");
  if (!main) return root;
  auto frame = read_frame(ax, *main);
  if (!frame) return root;
  return WindowRecord{*main, frame, false, 0};
}

constexpr std::array<std::string_view, 2> kDialogSubroles{"AXDialog", "AXSystemDialog"};

// What kind of window an agent is told it is: a dialog by its subrole, named
// more closely by its role description where the platform has one.
std::string window_kind(p::Accessibility& ax, const p::Element& window) {
  if (read_string_attribute(ax, window, "AXRole") == "AXSheet") return "sheet";
  const auto subrole = read_string_attribute(ax, window, "AXSubrole");
  if (!subrole || !listed(kDialogSubroles, *subrole)) return "window";
  const auto description = read_string_attribute(ax, window, "AXRoleDescription").value_or("");
  // A description ending in "window" says no more than the subrole, so "dialog" is used. A
  // description such as "alert" is passed on as it is.
  return description.empty() || description.ends_with("window") ? "dialog" : description;
}

std::vector<WindowName> window_names(p::Accessibility& ax, const p::Element& app, const p::Element& observed) {
  std::vector<WindowName> names;
  // Leaves out windows without a usable frame, so this list can be shorter than window_count.
  for (const auto& e : listed_windows(ax, app)) {
    if (!usable_window(ax, e)) continue;
    names.push_back({text::collapsed(read_string_attribute(ax, e, "AXTitle").value_or("")), window_kind(ax, e),
                     e == observed, e});
  }
  return names;
}

void visit_menu_bar(p::Accessibility& ax, const p::Element& app, Walker& walker, SemanticState& state) {
  const AttributeRead bar = read_attribute(ax, app, "AXMenuBar");
  const p::Element* element = bar.ok() ? bar.value->get<p::Element>() : nullptr;
  if (element == nullptr || !*element) {
    // An application without a menu bar is not a gap in the capture, so only a failed read is
    // recorded.
    if (!bar.ok() && !bar.absent()) state.record("ax_children_incomplete");
    return;
  }
  const ChildrenRead items = read_children(ax, *element, "AXMenuBar");
  if (!items.complete) state.record("ax_children_incomplete");
  const std::size_t count = std::min(items.children.size(), kMaxMenuBarItems);
  // Items start at depth 0 but draw on the same visit budget as the window walked before them.
  for (std::size_t i = 0; i < count; ++i) walker.visit(items.children[i], 0, true);
}

// The focused text element's selection, or its caret.
void read_selection(p::Accessibility& ax, std::vector<SemanticNode>& nodes) {
  constexpr std::array<std::string_view, 4> kTextRoles{"AXTextArea", "AXTextField", "AXSearchField", "AXComboBox"};
  // Takes the first focused node, so keep_single_focus must have run first; otherwise a window
  // that also reports focus could be chosen and the text field missed.
  const auto focused = std::ranges::find_if(nodes, &SemanticNode::focused);
  if (focused == nodes.end() || std::ranges::find(kTextRoles, focused->role) == kTextRoles.end()) return;
  const AttributeRead range = read_attribute(ax, focused->element, "AXSelectedTextRange");
  if (const p::Range* r = range.ok() ? range.value->get<p::Range>() : nullptr) focused->selection = *r;
}

// Windows report AXFocused too; the application's focused element, when it
// was captured, is the one focused node.
void keep_single_focus(std::vector<SemanticNode>& nodes, const std::optional<p::Element>& focused_ui) {
  if (!focused_ui) return;
  const auto match = std::find_if(nodes.begin(), nodes.end(),
                                  [&](const SemanticNode& n) { return n.element == *focused_ui; });
  // If the focused element was not captured, the flags stay as the elements reported them.
  if (match == nodes.end()) return;
  // Compares addresses instead of elements, so exactly one node keeps the focus even if the same
  // element was captured twice.
  for (auto& n : nodes) n.focused = &n == &*match;
}

std::unexpected<SemanticError> failed(SemanticError::Kind kind, std::string message) {
  return std::unexpected(SemanticError{kind, std::move(message)});
}

// Called before and after the walk; comparing the two results shows whether the pid now belongs to
// a different process.
std::expected<p::ProcessIdentity, SemanticError> owned_identity(p::Workspace& workspace, std::int32_t pid) {
  auto identity = workspace.process_identity(pid);
  if (!identity || identity->pid != pid) {
    return failed(SemanticError::Kind::NotRunning, "pid " + std::to_string(pid) + " is not running");
  }
  if (identity->uid != ::geteuid()) {
    return failed(SemanticError::Kind::NotRunning, "pid " + std::to_string(pid) + " does not belong to the current user");
  }
  return *identity;
}

}  // namespace

std::expected<SemanticState, SemanticError> SemanticState::capture_pid(std::int32_t pid,
                                                                     std::string_view window_title) {
  const std::shared_ptr<p::Backend> backend = p::backend();
  p::Accessibility& ax = backend->accessibility();
  const auto before = owned_identity(backend->workspace(), pid);
  if (!before) return std::unexpected(before.error());

  const std::optional<p::Element> app = ax.create_application(pid);
  if (!app || !*app) {
    return failed(SemanticError::Kind::NoApplication,
                  "AXUIElementCreateApplication(" + std::to_string(pid) + ") returned null");
  }
  // The longer timeout covers the two attribute writes, after which some applications first build
  // their full accessibility tree. The shorter one then bounds each later call. The results of the
  // writes are not checked, so an application that rejects them is still captured.
  ax.set_messaging_timeout(*app, kOpeningTimeoutSeconds);
  ax.set_attribute_value(*app, "AXManualAccessibility", p::Value(true));
  ax.set_attribute_value(*app, "AXEnhancedUserInterface", p::Value(true));
  ax.set_messaging_timeout(*app, kCallTimeoutSeconds);
  const p::PidResult app_pid = ax.get_pid(*app);
  if (app_pid.error != p::ax::kSuccess) {
    return failed(SemanticError::Kind::Failed, "AXUIElementGetPid failed with " + std::to_string(app_pid.error));
  }

  SemanticState state;
  state.pid = pid;
  state.app_element = *app;
  state.app_label = "pid " + std::to_string(pid);
  const std::optional<p::Element> focused_ui = element_attribute(ax, *app, "AXFocusedUIElement");
  // Read in full instead of through element_attribute because the error is needed below to tell an
  // application that does not respond from one without a window.
  const AttributeRead focused_read = read_attribute(ax, *app, "AXFocusedWindow");
  const p::Element* focused_element = focused_read.ok() ? focused_read.value->get<p::Element>() : nullptr;
  const std::optional<p::Element> focused =
      focused_element != nullptr && *focused_element ? std::optional(*focused_element) : std::nullopt;
  std::optional<WindowRecord> root = window_title.empty() ? std::nullopt : titled_window(ax, *app, window_title);
  // Set before the fallback, so it is true only when the requested title was found. A title
  // without a match still gives a capture, of the default window.
  state.window_chosen = root.has_value();
  if (!root) root = choose_root(ax, *app, focused);
  if (!root && focused_read.error == p::ax::kCannotComplete) {
    return failed(SemanticError::Kind::NotResponding, state.app_label + std::string(kNotResponding));
  }
  if (!root) return failed(SemanticError::Kind::NoWindow, state.app_label + " has no visible Accessibility window frame");

  // The focused window is stored even when its frame is missing or unusable and another window
  // became the root.
  if (focused) {
    // A usable focused window is the root, its frame just read.
    auto frame = root->element == *focused ? root->frame : read_frame(ax, *focused);
    state.focused_window = WindowRecord{*focused, std::move(frame), false, 0};
  }
  const ModalRead modal = read_modal(ax, root->element);
  if (!modal.known) state.record("window_scope_security_unknown");
  // An unreadable modal state is treated like a modal window.
  state.composite_input_scope_unverified = modal.modal || !modal.known;
  WindowRecord observed = observed_window_for(ax, *app, *root, state.composite_input_scope_unverified);
  observed.minimized = read_bool_attribute(ax, observed.element, "AXMinimized") == Tri::True;
  observed.window_count = window_count(ax, *app);
  const p::PidResult window_pid = ax.get_pid(observed.element);
  state.window_pid = window_pid.error == p::ax::kSuccess ? window_pid.pid : 0;
  state.window_title = read_string_attribute(ax, observed.element, "AXTitle").value_or(std::string());
  state.observed_window = std::move(observed);
  // Marks the root as the observed entry, so for a sheet this can differ from observed_window,
  // which then holds the main window.
  state.windows = window_names(ax, *app, root->element);

  Walker walker(ax, state);
  walker.visit(root->element, 0, false);
  visit_menu_bar(ax, *app, walker, state);
  keep_single_focus(state.nodes, focused_ui);
  read_selection(ax, state.nodes);
  fold_repeated_labels(state.nodes);
  name_by_tooltip(state.nodes);
  fold_repeated_menu_bars(state.nodes);
  // Keys come last because their occurrence numbers depend on which nodes are in the list and in
  // what order.
  assign_identity_keys(state.nodes);

  const auto after = owned_identity(backend->workspace(), pid);
  // A pid can be reused after its process exits. Comparing the whole identity catches that, where
  // the number alone would look unchanged.
  if (!after || *after != *before) {
    return failed(SemanticError::Kind::Replaced,
                  state.app_label + " was replaced by another process during the Accessibility walk");
  }
  return state;
}

// Builds a state from the on-screen window list without any accessibility call, so it has no nodes
// and no window element. The first window that fits is used, and nothing is returned if none does.
std::optional<SemanticState> SemanticState::image_only_of(std::int32_t pid, std::string cause) {
  const auto windows = p::backend()->windows().copy_window_info(p::window_list::kOptionOnScreenOnly,
                                                                p::window_list::kNullWindowID);
  if (!windows) return std::nullopt;
  for (const p::WindowRecord& w : *windows) {
    // A window that reports no layer counts as layer 0, the normal one; windows on other layers
    // are skipped.
    if (!w.owner_pid || *w.owner_pid != pid || w.layer.value_or(0.0) != 0.0 || !w.number || !w.bounds) continue;
    const p::WindowBounds& b = *w.bounds;
    if (!b.x || !b.y || !b.width || !b.height) continue;
    const p::Rect frame{*b.x, *b.y, *b.width, *b.height};
    if (!is_render_frame(frame)) continue;
    SemanticState state;
    state.pid = pid;
    state.app_label = "pid " + std::to_string(pid);
    state.window_title = w.name.value_or(std::string());
    state.window_pid = pid;
    state.observed_window = WindowRecord{{}, frame, false, 0};
    state.image_only = ImageOnly{static_cast<std::uint32_t>(*w.number), std::move(cause)};
    return state;
  }
  return std::nullopt;
}

bool drawn_in_main_window(p::Accessibility& ax, const p::Element& window) {
  return read_string_attribute(ax, window, "AXRole") == "AXSheet";
}

ModalRead read_modal(p::Accessibility& ax, const p::Element& window) {
  const AttributeRead modal = read_attribute(ax, window, "AXModal");
  const AttributeRead subrole = read_attribute(ax, window, "AXSubrole");
  ModalRead out;
  // Absent is a definite answer, so known turns false only when a read fails in another way. modal
  // can still be true then, if the other attribute shows it.
  out.known = (modal.ok() || modal.absent()) && (subrole.ok() || subrole.absent());
  const auto sub = subrole.ok() ? string_of(*subrole.value) : std::nullopt;
  out.modal = bool_of(modal.ok() ? &*modal.value : nullptr) == Tri::True ||
              (sub && listed(kModalSubroles, *sub));
  return out;
}

std::int64_t window_count(p::Accessibility& ax, const p::Element& app) {
  const AttributeRead r = read_attribute(ax, app, "AXWindows");
  const p::Array* list = r.ok() ? r.value->get<p::Array>() : nullptr;
  // -1 means the list could not be read, which keeps it apart from 0, an application with no
  // windows.
  return list ? static_cast<std::int64_t>(list->items.size()) : -1;
}

bool is_render_frame(const p::Rect& r) {
  // Both bounds are exclusive: a width of 0.5 or 20000 is refused, 1 is accepted. The position
  // only has to be finite, so negative coordinates, as on a display left of the main one, pass.
  const auto in_range = [](double v) { return std::isfinite(v) && v > 0.5 && v < 20000.0; };
  return std::isfinite(r.x) && std::isfinite(r.y) && in_range(r.width) && in_range(r.height);
}

std::string node_label(const SemanticNode& n) {
  const bool secure = n.role == kSecureRole || n.subrole == kSecureRole;
  for (const std::string* s : {&n.title, &n.description, &n.value, &n.placeholder}) {
    // Skipped by the field's address, not its text, so a secure element's title still serves as a
    // label even if it equals the value.
    if (s == &n.value && secure) continue;
    if (!text::is_blank(*s)) return text::collapsed(*s);
  }
  return {};
}

// Uses the strongest name a node has and numbers repeats in list order. Two nodes with identifier
// "ok" become "identifier:ok|occurrence:0" and "identifier:ok|occurrence:1", so removing or
// reordering nodes changes the keys.
void assign_identity_keys(std::vector<SemanticNode>& nodes) {
  std::unordered_map<std::string, std::uint32_t> occurrences;
  for (auto& n : nodes) {
    std::string base;
    if (!n.identifier.empty()) {
      base = "identifier:" + n.identifier;
    } else if (!n.structural_identifier.empty()) {
      base = "structure:" + n.structural_identifier;
    } else {
      base = "role:" + n.role + "|subrole:" + n.subrole + "|depth:" + std::to_string(n.depth) +
             "|title:" + n.title + "|description:" + n.description + "|placeholder:" + n.placeholder;
    }
    std::uint32_t& counter = occurrences[base];
    n.identity_key = base + "|occurrence:" + std::to_string(counter);
    ++counter;
  }
}

std::string format_number(double v) {
  if (!std::isfinite(v)) return v != v ? "NaN" : (v > 0 ? "inf" : "-inf");
  std::array<char, 64> buf{};
  // Without a format or precision, to_chars writes the shortest text that reads back as the same
  // double, independent of locale: 3.0 gives "3" and 0.1 gives "0.1". That text is far shorter
  // than the buffer.
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  return ec == std::errc() ? std::string(buf.data(), end) : std::string();
}

}  // namespace cua::semantic
