#include "tree.h"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <span>
#include <string_view>
#include <thread>

#include "replies.h"
#include "vocabulary.h"
#include "web_content.h"

namespace linux_desktop {
namespace ax = cua::platform::ax;
namespace {

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr int kCacheAttempts = 10;
constexpr std::chrono::milliseconds kCacheRetryPause{50};

// One read shares one budget: an application that answers slowly, or not at
// all, fails the whole read within it rather than once per call.
class Budget {
 public:
  explicit Budget(std::chrono::milliseconds per_call)
      : per_call_(per_call), end_(std::chrono::steady_clock::now() + kWalkBudget) {}
  // What the next round of calls may take; nothing once the budget is spent.
  [[nodiscard]] std::optional<std::chrono::milliseconds> next() const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    return std::min(per_call_, left);
  }

 private:
  std::chrono::milliseconds per_call_;
  std::chrono::steady_clock::time_point end_;
};

// The role name an identifier segment uses: "AXTextArea" -> "TextArea".
std::string_view segment_name(std::string_view ax_role) {
  return ax_role.starts_with("AX") ? ax_role.substr(2) : ax_role;
}

// GTK 4 never says an element is SHOWING.
bool reports_showing(int gtk_major) { return gtk_major != 4; }

// GTK 3 leaves SHOWING off an icon view's item whose accessible was made
// before the view was laid out (one selected at start, as a file manager
// does): such an item counts while it is VISIBLE, and its extents decide.
bool unsure_item(const Node& node, std::uint32_t parent_role) {
  return parent_role == role::kLayeredPane && !node.has(state::kShowing) && node.has(state::kVisible);
}

// Children of each element in index order, the shown ones only when the
// toolkit reports SHOWING. A menu bar stays in its window, where it is drawn:
// its menus are elements like any other, their items shown while open.
void arrange(Snapshot& s, const std::string& path, const std::string& window,
             const std::map<std::string, std::vector<const Node*>>& by_parent, bool reports_showing,
             int depth) {
  const auto found = by_parent.find(path);
  if (found == by_parent.end() || depth > 64) return;
  Node& parent = s.nodes.at(path);
  for (const Node* c : found->second) {
    Node& node = s.nodes.at(c->path);
    if (reports_showing && !node.has(state::kShowing) && !unsure_item(node, parent.role)) continue;
    node.parent_role = parent.role;
    node.window = window.empty() ? node.path : window;
    parent.children.push_back(node.path);
    arrange(s, node.path, node.window, by_parent, reports_showing, depth + 1);
  }
}

// Each shown element's place as a path of role segments ("Window[0]/Button[1]").
void name_children_by_place(Snapshot& s, const Node& parent, int depth) {
  if (depth > 64) return;
  std::map<std::string_view, int> seen;  // per AX role
  for (const auto& path : parent.children) {
    Node& node = s.nodes.at(path);
    const RoleMapping& mapping = map_role(node.role, node.parent_role);
    // A managed container's rows and cells are named by their index in it:
    // it shows only some of them, and which ones changes as it scrolls.
    const bool by_index = parent.has(state::kManagesDescendants) && node.index_in_parent >= 0;
    const int n = by_index ? node.index_in_parent : seen[mapping.role]++;
    const std::string base = parent.path == kRootPath ? std::string() : parent.path_identifier + "/";
    node.path_identifier = base + std::string(segment_name(mapping.role)) + "[" + std::to_string(n) + "]";
    name_children_by_place(s, node, depth + 1);
  }
}

struct Request {
  std::string path;
  Detail detail;
};

bool is_document(const Node& node) {
  return node.role == role::kDocumentWeb || node.role == role::kDocumentFrame;
}

// On a web page, the elements whose own words are read (the rest are named),
// and those whose attributes say something (a heading's level, a landmark's
// kind, a field's placeholder): a page's hundreds of elements ask no more.
constexpr auto kWebWordRoles = std::to_array<std::uint32_t>({
    role::kAlert, role::kLabel, role::kParagraph, role::kSection, role::kStatic, role::kLandmark,
    32 /* LIST_ITEM */, 54 /* STATUS_BAR */, 56 /* TABLE_CELL */, 71 /* HEADER */, 72 /* FOOTER */,
    81 /* CAPTION */, 101 /* NOTIFICATION */, 105 /* BLOCK_QUOTE */, 109 /* ARTICLE */, 111 /* LOG */});
constexpr auto kWebAttributeRoles = std::to_array<std::uint32_t>({
    role::kHeading, role::kLandmark, role::kComboBox, 40 /* PASSWORD_TEXT */, 52 /* SPIN_BUTTON */, 61 /* TEXT */,
    79 /* ENTRY */});

bool among(std::span<const std::uint32_t> roles, std::uint32_t r) { return std::ranges::find(roles, r) != roles.end(); }

// `asks_identifier`: false for a toolkit known to leave every AccessibleId
// empty; `web`: a web engine's, whose text is each element's own; `gtk_major`:
// GTK 4 gives an element's text only when asked up to an offset.
std::vector<Request> requests_for(const Node& node, bool asks_identifier, bool web, int gtk_major) {
  std::vector<Request> out;
  const RoleMapping& mapping = map_role(node.role, node.parent_role, node.has(state::kEditable));
  if (node.carried) return out;
  if ((node.interfaces & iface::kComponent) && !node.extents && !node.detailed) {
    out.push_back({node.path, Detail::Extents});
  }
  if ((node.interfaces & iface::kAction) && !(web && is_text_run(node))) out.push_back({node.path, Detail::Actions});
  // A password entry's text is never read.
  const bool secure = mapping.subrole == "AXSecureTextField";
  const bool titled_by_text = mapping.titled_by_text && node.name.empty();
  const bool web_words = web && !node.has(state::kEditable) && among(kWebWordRoles, node.role) && !is_text_run(node);
  if ((mapping.value == ValueSource::Text || titled_by_text || web_words) && (node.interfaces & iface::kText) &&
      !secure) {
    out.push_back({node.path, gtk_major == 4 ? Detail::TextToEnd : Detail::Text});
  }
  if (node.role == role::kLink && (node.interfaces & iface::kHyperlink)) out.push_back({node.path, Detail::Link});
  if (is_document(node) && (node.interfaces & iface::kDocument)) out.push_back({node.path, Detail::Document});
  if (mapping.value == ValueSource::Shown && (node.interfaces & iface::kSelection)) {
    out.push_back({node.path, Detail::SelectedChild});
  }
  if (mapping.value == ValueSource::Number && (node.interfaces & iface::kValue)) {
    out.push_back({node.path, Detail::Number});
  }
  if ((node.interfaces & iface::kText) && (!web || among(kWebAttributeRoles, node.role))) {
    out.push_back({node.path, Detail::Attributes});
  }
  if (asks_identifier) out.push_back({node.path, Detail::Identifier});
  return out;
}

void collect(const Snapshot& s, const std::string& path, std::vector<const Node*>& out) {
  const Node* node = s.find(path);
  if (node == nullptr) return;
  out.push_back(node);
  for (const auto& c : node->children) collect(s, c, out);
}

// The windows, the active one first: a read cut short by its budget has read
// the window the user is in.
std::vector<std::string> windows_active_first(const Snapshot& s) {
  std::vector<std::string> windows = s.windows;
  std::ranges::stable_partition(windows, [&](const std::string& w) { return s.nodes.at(w).has(state::kActive); });
  return windows;
}

// The shown elements whose details are asked for: of each window the first
// in walk order, as many as an observation's walk can show (it visits 320);
// a spreadsheet's window holds thousands more, which no walk reaches.
constexpr std::size_t kDetailedPerWindow = 400;

std::vector<const Node*> detailed_elements(const Snapshot& s) {
  std::vector<const Node*> detailed;
  for (const auto& w : windows_active_first(s)) {
    std::vector<const Node*> of_window;
    collect(s, w, of_window);
    if (of_window.size() > kDetailedPerWindow) of_window.resize(kDetailedPerWindow);
    detailed.insert(detailed.end(), of_window.begin(), of_window.end());
  }
  return detailed;
}

// The shown elements of every window, in walk order.
std::vector<const Node*> shown_elements(const Snapshot& s) {
  std::vector<const Node*> shown;
  for (const auto& w : windows_active_first(s)) collect(s, w, shown);
  return shown;
}

// One pipelined round within the read's budget. A peer that stopped answering
// mid-way fails the whole read rather than leave half of it.
std::expected<std::vector<Reply>, cua::platform::AXError> round_trip(AccessibilityBus& bus, std::vector<Call> calls,
                                                                     const Budget& budget) {
  const auto left = budget.next();
  if (!left) return std::unexpected(ax::kCannotComplete);
  auto replies = bus.call_all(std::move(calls), *left);
  if (std::ranges::any_of(replies, [](const Reply& r) { return r.error == ax::kCannotComplete; })) {
    return std::unexpected(ax::kCannotComplete);
  }
  return replies;
}

// The requests sent in rounds of a bounded size, in the order given (walk
// order: what is seen first), each reply filled into its element. When the
// budget runs out, the rounds already answered stay filled in.
constexpr std::size_t kDetailsPerRound = 512;

std::expected<void, cua::platform::AXError> fill_in(AccessibilityBus& bus, Snapshot& s,
                                                    const std::vector<Request>& requests, const Budget& budget) {
  for (std::size_t from = 0; from < requests.size(); from += kDetailsPerRound) {
    const auto round = std::span(requests).subspan(from, std::min(kDetailsPerRound, requests.size() - from));
    std::vector<Call> calls;
    calls.reserve(round.size());
    for (const auto& r : round) calls.push_back(detail_call(s.bus_name, r.path, r.detail));
    const auto replies = round_trip(bus, std::move(calls), budget);
    if (!replies) return std::unexpected(replies.error());
    for (std::size_t i = 0; i < round.size(); ++i) {
      Node& node = s.nodes.at(round[i].path);
      node.detailed = true;
      if ((*replies)[i].error == ax::kSuccess) apply_detail(node, round[i].detail, (*replies)[i].body.get());
    }
  }
  return {};
}

constexpr int kMaxRounds = 40;
constexpr std::size_t kMaxElements = 4000;

bool overlaps(const cua::platform::Rect& a, const cua::platform::Rect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// Of the children just listed, those of a container that manages its
// descendants (a list or tree view: every row of its model, each said to be
// showing) only where they lie inside the container; their extents are kept.
std::expected<std::vector<Node>, cua::platform::AXError> on_screen(AccessibilityBus& bus, const Snapshot& s,
                                                                   std::vector<Node> fresh, const Budget& budget) {
  auto managed = [&](const Node& n) {
    const Node* parent = s.find(n.parent);
    return parent != nullptr && parent->has(state::kManagesDescendants);
  };
  std::vector<std::string> containers;
  std::vector<std::size_t> asked;
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    if (!managed(fresh[i])) continue;
    asked.push_back(i);
    if (std::ranges::find(containers, fresh[i].parent) == containers.end()) containers.push_back(fresh[i].parent);
  }
  if (asked.empty()) return fresh;
  std::vector<Call> calls;
  for (const auto& path : containers) calls.push_back(detail_call(s.bus_name, path, Detail::Extents));
  for (const std::size_t i : asked) calls.push_back(detail_call(s.bus_name, fresh[i].path, Detail::Extents));
  const auto read = round_trip(bus, std::move(calls), budget);
  if (!read) return std::unexpected(read.error());
  const std::vector<Reply>& replies = *read;
  std::map<std::string, cua::platform::Rect> areas;
  for (std::size_t c = 0; c < containers.size(); ++c) {
    if (replies[c].error != ax::kSuccess) continue;
    if (const auto area = extents_of(replies[c].body.get())) areas.emplace(containers[c], *area);
  }
  std::vector<bool> drop(fresh.size(), false);
  for (std::size_t k = 0; k < asked.size(); ++k) {
    Node& n = fresh[asked[k]];
    const Reply& r = replies[containers.size() + k];
    if (r.error == ax::kSuccess) n.extents = extents_of(r.body.get());
    const auto area = areas.find(n.parent);
    drop[asked[k]] = area != areas.end() && (!n.extents || !overlaps(*n.extents, area->second));
  }
  std::vector<Node> kept;
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    if (!drop[i]) kept.push_back(std::move(fresh[i]));
  }
  return kept;
}

// The shown elements (and the application: Qt's cache is always empty, its
// windows are asked for) whose children the items do not all hold. A
// container that manages its descendants (a list or tree view) leaves them out
// of the cache and reports no count: they are asked for once.
// A container too vast to list (a spreadsheet's table: every cell of the
// sheet); asking for its children would hold the application for minutes.
bool vast(const Node& n) {
  return n.has(state::kManagesDescendants) && n.child_count > static_cast<std::int32_t>(kMaxElements);
}

struct Unlisted {
  std::vector<std::string> uncounted;   // managed containers of unknown size: counted first
  std::vector<std::string> incomplete;  // listed child by child
  std::vector<std::string> vast;        // read around their cursor
};

std::map<std::string, int> children_known(const std::vector<Node>& items) {
  std::map<std::string, int> known;
  for (const auto& n : items) ++known[n.parent];
  return known;
}

Unlisted unlisted_elements(const Snapshot& s, const std::vector<Node>& items) {
  auto known = children_known(items);
  std::vector<const Node*> shown{s.find(kRootPath)};
  for (const auto& w : windows_active_first(s)) collect(s, w, shown);
  // A closed select's list is hidden, yet its options are what it offers.
  std::vector<const Node*> lists;
  for (const Node* n : shown) {
    if (n->role != role::kComboBox) continue;
    for (const auto& item : items) {
      if (item.parent == n->path && !item.has(state::kShowing)) lists.push_back(s.find(item.path));
    }
  }
  std::erase(lists, nullptr);
  shown.insert(shown.end(), lists.begin(), lists.end());
  Unlisted out;
  for (const Node* n : shown) {
    if (n->has(state::kManagesDescendants) && n->child_count < 0 && (n->interfaces & iface::kTable)) {
      out.uncounted.push_back(n->path);
      continue;
    }
    if (vast(*n)) {
      if (known[n->path] == 0 && (n->interfaces & iface::kTable)) out.vast.push_back(n->path);
      continue;
    }
    const bool unlisted = n->child_count < 0 ? known[n->path] == 0 : n->child_count > known[n->path];
    if (unlisted) out.incomplete.push_back(n->path);
  }
  return out;
}

// The live child counts of `paths`; one that does not answer counts none.
std::expected<void, cua::platform::AXError> count_children(AccessibilityBus& bus, const std::string& bus_name,
                                                          const std::vector<std::string>& paths,
                                                          std::vector<Node>& items, const Budget& budget) {
  std::vector<Call> calls;
  for (const auto& path : paths) calls.push_back(child_count_call(bus_name, path));
  const auto replies = round_trip(bus, std::move(calls), budget);
  if (!replies) return std::unexpected(replies.error());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto item = std::ranges::find(items, paths[i], &Node::path);
    if (item == items.end()) continue;
    const auto count = (*replies)[i].error == ax::kSuccess ? child_count_of((*replies)[i].body.get()) : std::nullopt;
    item->child_count = std::max(0, count.value_or(0));
  }
  return {};
}

// The block of a vast table's cells around its cursor (its first selected
// cell, else the first cell): what the user looks at. Those outside the
// table's area are left out later, as any managed container's.
constexpr std::int32_t kRowsAbove = 4, kRowsBelow = 16, kColumnsBefore = 3, kColumnsAfter = 8;

std::expected<std::pair<std::int32_t, std::int32_t>, cua::platform::AXError> table_cursor(
    AccessibilityBus& bus, const Snapshot& s, const std::string& table, const Budget& budget) {
  const auto selected = round_trip(bus, {detail_call(s.bus_name, table, Detail::SelectedChild)}, budget);
  if (!selected) return std::unexpected(selected.error());
  const auto cell = (*selected)[0].error == ax::kSuccess ? reference_of((*selected)[0].body.get()) : std::nullopt;
  if (!cell) return std::pair{0, 0};
  const auto index = round_trip(bus, {index_in_parent_call(s.bus_name, *cell)}, budget);
  if (!index) return std::unexpected(index.error());
  if ((*index)[0].error != ax::kSuccess) return std::pair{0, 0};
  const std::int32_t i = integer_of((*index)[0].body.get());
  const auto place = round_trip(
      bus, {table_place_call(s.bus_name, table, true, i), table_place_call(s.bus_name, table, false, i)}, budget);
  if (!place) return std::unexpected(place.error());
  if ((*place)[0].error != ax::kSuccess || (*place)[1].error != ax::kSuccess) return std::pair{0, 0};
  return std::pair{std::max(0, integer_of((*place)[0].body.get())), std::max(0, integer_of((*place)[1].body.get()))};
}

std::expected<std::vector<Node>, cua::platform::AXError> cells_around_cursor(AccessibilityBus& bus, const Snapshot& s,
                                                                             const std::string& table,
                                                                             std::size_t room, const Budget& budget) {
  const auto cursor = table_cursor(bus, s, table, budget);
  if (!cursor) return std::unexpected(cursor.error());
  const auto [row, column] = *cursor;
  std::vector<Call> calls;
  for (std::int32_t r = std::max(0, row - kRowsAbove); r < row + kRowsBelow; ++r) {
    for (std::int32_t c = std::max(0, column - kColumnsBefore); c < column + kColumnsAfter; ++c) {
      calls.push_back(table_cell_call(s.bus_name, table, r, c));
      calls.push_back(table_index_call(s.bus_name, table, r, c));
    }
  }
  const auto replies = round_trip(bus, std::move(calls), budget);
  if (!replies) return std::unexpected(replies.error());
  std::vector<Node> cells;
  for (std::size_t k = 0; k + 1 < replies->size() && cells.size() < room; k += 2) {
    const Reply& cell = (*replies)[k];
    const Reply& index = (*replies)[k + 1];
    if (cell.error != ax::kSuccess || index.error != ax::kSuccess) continue;
    auto path = reference_of(cell.body.get());
    if (!path) continue;
    Node n;
    n.path = std::move(*path);
    n.parent = table;
    n.index_in_parent = integer_of(index.body.get());
    cells.push_back(std::move(n));
  }
  return cells;
}

// The children of `parents` not among the items yet, at most `room` of them,
// known so far by their place only. An item the cache hung below another
// parent (a stale one: LibreOffice's cache keeps elements its windows no
// longer hold) moves to the parent that lists it now; `moved` counts them.
std::expected<std::vector<Node>, cua::platform::AXError> list_children(AccessibilityBus& bus, const Snapshot& s,
                                                                       const std::vector<std::string>& parents,
                                                                       std::vector<Node>& items, std::size_t room,
                                                                       const Budget& budget, std::size_t& moved) {
  std::vector<Call> calls;
  for (const auto& path : parents) calls.emplace_back(s.bus_name, path, kAccessible, "GetChildren");
  const auto lists = round_trip(bus, std::move(calls), budget);
  if (!lists) return std::unexpected(lists.error());
  std::map<std::string, std::size_t> have;
  for (std::size_t i = 0; i < items.size(); ++i) have.emplace(items[i].path, i);
  std::set<std::string> listed;
  std::vector<Node> fresh;
  for (std::size_t i = 0; i < parents.size(); ++i) {
    if ((*lists)[i].error != ax::kSuccess) continue;
    const auto paths = child_paths((*lists)[i].body.get());
    for (std::size_t c = 0; c < paths.size() && fresh.size() < room; ++c) {
      const auto index = static_cast<std::int32_t>(c);
      if (!listed.insert(paths[c]).second) continue;
      if (const auto known = have.find(paths[c]); known != have.end()) {
        Node& item = items[known->second];
        if (item.parent != parents[i] && item.path != parents[i]) {
          item.parent = parents[i];
          item.index_in_parent = index;
          ++moved;
        }
        continue;
      }
      Node n;
      n.path = paths[c];
      n.parent = parents[i];
      n.index_in_parent = index;
      fresh.push_back(std::move(n));
    }
  }
  return fresh;
}

// What the cache would have said of each fresh element, asked in one round;
// an element that vanished in between is left out.
std::expected<std::vector<Node>, cua::platform::AXError> describe(AccessibilityBus& bus, const Snapshot& s,
                                                                  std::vector<Node> fresh, const Budget& budget) {
  std::vector<Call> calls;
  for (const auto& n : fresh) add_description_calls(calls, s.bus_name, n.path);
  const auto replies = round_trip(bus, std::move(calls), budget);
  if (!replies) return std::unexpected(replies.error());
  std::vector<Node> described;
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    const auto of_node = std::span(*replies).subspan(i * kDescriptionCalls, kDescriptionCalls);
    if (apply_description(fresh[i], of_node)) described.push_back(std::move(fresh[i]));
  }
  return described;
}

// Whether the element or one above it was marked. A cache may name a parent
// that lies below its child (a stale item): the climb is bounded.
bool under_mark(const Snapshot& s, const std::string& path, const std::set<std::string>& marked) {
  constexpr int kDeepest = 512;
  const Node* n = s.find(path);
  for (int depth = 0; n != nullptr && depth < kDeepest; ++depth) {
    if (marked.contains(n->path)) return true;
    // The application may name itself as its parent.
    n = n->parent.empty() || n->path == kRootPath ? nullptr : s.find(n->parent);
  }
  return n != nullptr;  // a loop: marked, to be safe
}

// The subtrees the events marked, with the pane of each marked scroll bar:
// its value moves what the pane shows. Roles are looked up in `s`.
std::set<std::string> marked_subtrees(const Snapshot& s, const Reuse& reuse) {
  std::set<std::string> subtrees = reuse.subtrees;
  for (const auto& m : reuse.own) {
    const Node* n = s.find(m);
    if (n != nullptr && n->role == role::kScrollBar && !n->parent.empty()) subtrees.insert(n->parent);
  }
  return subtrees;
}

// The rows a list or tree view held at the last read, when no event touched
// it, anything in it or anything around it (a pane scrolled): listing them
// again would ask for every row of its model.
std::optional<std::vector<Node>> unchanged_rows(const Reuse& reuse, const std::string& container) {
  const Snapshot& previous = reuse.previous;
  const Node* kept = previous.find(container);
  if (kept == nullptr || !kept->has(state::kManagesDescendants) || reuse.own.contains(container)) return std::nullopt;
  if (under_mark(previous, container, marked_subtrees(previous, reuse))) return std::nullopt;
  std::vector<const Node*> below;
  collect(previous, container, below);
  below.erase(below.begin());  // the container itself is an item already
  std::vector<Node> rows;
  for (const Node* n : below) {
    if (reuse.own.contains(n->path) || reuse.subtrees.contains(n->path)) return std::nullopt;
    rows.push_back(*n);
  }
  return rows;
}

// The elements below the shown elements that the cache did not hold: GTK 4
// registers its elements only when first asked for them, and list and tree
// views keep their rows and cells out of it. Asked level by level, each step
// of a level in one pipelined round, within the element budget.
std::expected<void, cua::platform::AXError> add_uncached_children(AccessibilityBus& bus, const std::string& bus_name,
                                                                 int gtk_major, std::int32_t pid,
                                                                 std::vector<Node>& items, const Budget& budget,
                                                                 const Reuse* reuse) {
  std::set<std::string> kept_rows;  // containers whose rows the last read lent
  for (int round = 0; round < kMaxRounds && items.size() < kMaxElements; ++round) {
    const Snapshot s = arrange_snapshot(bus_name, pid, gtk_major, items);
    Unlisted unlisted = unlisted_elements(s, items);
    if (reuse != nullptr && unlisted.uncounted.empty()) {
      bool lent = false;
      std::erase_if(unlisted.incomplete, [&](const std::string& container) {
        if (kept_rows.contains(container)) return true;
        auto rows = unchanged_rows(*reuse, container);
        if (!rows || rows->empty()) return false;
        std::ranges::move(*rows, std::back_inserter(items));
        kept_rows.insert(container);
        lent = true;
        return true;
      });
      if (lent) continue;  // arranged again with the rows kept
    }
    if (!unlisted.uncounted.empty()) {
      if (auto counted = count_children(bus, bus_name, unlisted.uncounted, items, budget); !counted) {
        return std::unexpected(counted.error());
      }
      continue;
    }
    if (unlisted.incomplete.empty() && unlisted.vast.empty()) return {};
    std::size_t moved = 0;
    auto fresh = list_children(bus, s, unlisted.incomplete, items, kMaxElements - items.size(), budget, moved);
    if (!fresh) return std::unexpected(fresh.error());
    for (const auto& table : unlisted.vast) {
      auto cells = cells_around_cursor(bus, s, table, kMaxElements - items.size() - fresh->size(), budget);
      if (!cells) return std::unexpected(cells.error());
      std::ranges::move(*cells, std::back_inserter(*fresh));
    }
    auto kept = on_screen(bus, s, std::move(*fresh), budget);
    if (!kept) return std::unexpected(kept.error());
    if (kept->empty() && moved == 0) return {};
    auto described = describe(bus, s, std::move(*kept), budget);
    if (!described) return std::unexpected(described.error());
    std::ranges::move(*described, std::back_inserter(items));
  }
  return {};
}

// The unsure icon view items of GTK 3 with their panes' extents read first;
// those that lie outside their pane are left out before the rest is asked.
std::expected<void, cua::platform::AXError> place_unsure_items(AccessibilityBus& bus, Snapshot& s,
                                                              const Budget& budget) {
  std::vector<Request> extents;
  std::set<std::string> panes;
  auto ask_extents = [&](const Node& n) {
    if (n.interfaces & iface::kComponent) extents.push_back({n.path, Detail::Extents});
  };
  for (const Node* n : shown_elements(s)) {
    if (!unsure_item(*n, n->parent_role)) continue;
    if (panes.insert(n->parent).second) ask_extents(s.nodes.at(n->parent));
    ask_extents(*n);
  }
  if (panes.empty()) return {};
  if (auto read = fill_in(bus, s, extents, budget); !read) return std::unexpected(read.error());
  for (const auto& pane_path : panes) {
    Node& pane = s.nodes.at(pane_path);
    std::erase_if(pane.children, [&](const std::string& c) {
      const Node& item = s.nodes.at(c);
      return unsure_item(item, pane.role) &&
             !(item.extents && pane.extents && overlaps(*item.extents, *pane.extents));
    });
  }
  return {};
}

// What the details leave to one more round: the text each combo box shows
// (the name of its selected child), and the names of actions that their
// toolkit gives no localized name (GTK 3's icon view items), asked by index.
std::expected<void, cua::platform::AXError> follow_up(AccessibilityBus& bus, Snapshot& s, const Budget& budget) {
  struct Asked {
    Node* node;
    std::optional<std::size_t> action;  // else the shown item
  };
  std::vector<Asked> asked;
  std::vector<Call> calls;
  for (auto& [path, node] : s.nodes) {
    if (node.carried) continue;
    if (node.selected_child) {
      asked.push_back({&node, std::nullopt});
      calls.push_back(name_call(s.bus_name, *node.selected_child));
    }
    // A web engine's element does what its first action says; the rest open
    // its context menu.
    const std::size_t named = s.web ? std::min<std::size_t>(node.actions.size(), 1) : node.actions.size();
    for (std::size_t i = 0; i < named; ++i) {
      if (!node.actions[i].empty()) continue;
      asked.push_back({&node, i});
      calls.push_back(action_name_call(s.bus_name, path, static_cast<std::int32_t>(i)));
    }
  }
  if (calls.empty()) return {};
  const auto replies = round_trip(bus, std::move(calls), budget);
  if (!replies) return std::unexpected(replies.error());
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const Reply& r = (*replies)[i];
    if (r.error != ax::kSuccess) continue;
    if (asked[i].action) {
      asked[i].node->actions[*asked[i].action] = action_name_of(r.body.get());
    } else {
      asked[i].node->shown_item = name_of(r.body.get());
    }
  }
  return {};
}

}  // namespace

namespace {

// The element's own item as the cache tells it: when it is unchanged, so are
// its details, unless an event said otherwise.
bool same_item(const Node& a, const Node& b) {
  return a.role == b.role && a.parent == b.parent && a.parent_role == b.parent_role && a.name == b.name &&
         a.description == b.description && a.states == b.states && a.interfaces == b.interfaces &&
         a.index_in_parent == b.index_in_parent && a.child_count == b.child_count && a.window == b.window;
}

}  // namespace

void carry_over(Snapshot& s, const Reuse& reuse) {
  const std::set<std::string> subtrees = marked_subtrees(s, reuse);
  // Only what this read details: an element no longer shown keeps none.
  for (const Node* shown : detailed_elements(s)) {
    Node& node = s.nodes.at(shown->path);
    const std::string& path = node.path;
    const Node* old = reuse.previous.find(path);
    if (old == nullptr || !old->detailed || !same_item(*old, node) || reuse.own.contains(path) ||
        under_mark(s, path, subtrees)) {
      continue;
    }
    node.extents = old->extents;
    node.actions = old->actions;
    node.text = old->text;
    node.number = old->number;
    node.placeholder = old->placeholder;
    node.selected_child = old->selected_child;
    node.shown_item = old->shown_item;
    node.url = old->url;
    node.level = old->level;
    node.landmark = old->landmark;
    node.identifier = old->identifier;
    node.detailed = true;
    node.carried = true;
  }
}

namespace {

// Where only elements' own words, values, states or places changed (no
// children, nothing shown or hidden): the last read with those elements asked
// again, the rest as it was. Not where a place decides what shows (GTK 4's
// areas, a list's rows inside its area), nor on a reshaped web page; there,
// and for an element whose role changed, nothing.
std::optional<std::expected<Snapshot, cua::platform::AXError>> patch_snapshot(AccessibilityBus& bus,
                                                                             const Reuse& reuse,
                                                                             const Budget& budget) {
  const Snapshot& previous = reuse.previous;
  if (!reuse.subtrees.empty() || !reports_showing(previous.gtk_major) || previous.web || previous.cut) {
    return std::nullopt;
  }
  std::vector<Node> marked;
  for (const auto& path : reuse.own) {
    const Node* n = previous.find(path);
    // An element new to the tree (GTK 3 tells of a button added by the
    // button's own events, not always by its parent's).
    if (n == nullptr) return std::nullopt;
    // A scroll bar moves what its pane shows; a list's rows show by their place.
    const Node* parent = previous.find(n->parent);
    if (n->role == role::kScrollBar ||
        (parent != nullptr && (parent->has(state::kManagesDescendants) || unsure_item(*n, parent->role)))) {
      return std::nullopt;
    }
    marked.push_back(*n);
  }
  auto described = describe(bus, previous, marked, budget);
  if (!described) return std::unexpected(described.error());
  if (described->size() != marked.size()) return std::nullopt;  // one went away meanwhile
  Snapshot s = previous;
  for (auto& [path, node] : s.nodes) node.carried = true;
  for (const Node& fresh : *described) {
    Node& node = s.nodes.at(fresh.path);
    // A changed role renames its children's places; a changed count of
    // children is a change of the tree, whatever the events said.
    if (fresh.role != node.role || fresh.interfaces != node.interfaces || fresh.child_count != node.child_count) {
      return std::nullopt;
    }
    // Its place in the tree as it was; its own item as it is now; its details to be asked.
    Node patched;
    patched.path = node.path;
    patched.parent = node.parent;
    patched.window = node.window;
    patched.path_identifier = node.path_identifier;
    patched.role = node.role;
    patched.parent_role = node.parent_role;
    patched.index_in_parent = node.index_in_parent;
    patched.child_count = node.child_count;
    patched.children = std::move(node.children);
    patched.states = fresh.states;
    patched.interfaces = fresh.interfaces;
    patched.name = fresh.name;
    patched.description = fresh.description;
    node = std::move(patched);
  }
  std::vector<Request> requests;
  for (const Node* n : detailed_elements(s)) {
    if (n->carried) continue;
    auto more = requests_for(*n, s.gtk_major < 4, false, s.gtk_major);
    requests.insert(requests.end(), more.begin(), more.end());
  }
  if (auto filled = fill_in(bus, s, requests, budget); !filled) return std::unexpected(filled.error());
  if (auto followed = follow_up(bus, s, budget); !followed) return std::unexpected(followed.error());
  return s;
}

}  // namespace

void leave_out_arealess(Snapshot& s) {
  for (auto& [path, node] : s.nodes) {
    if (path == kRootPath) continue;  // the windows themselves stay
    std::erase_if(node.children, [&](const std::string& c) {
      const auto& e = s.nodes.at(c).extents;
      return e && (e->width <= 0 || e->height <= 0);
    });
  }
}

Snapshot arrange_snapshot(std::string bus_name, std::int32_t pid, int gtk_major, std::vector<Node> items) {
  Snapshot s;
  s.bus_name = std::move(bus_name);
  s.pid = pid;
  s.gtk_major = gtk_major;
  for (auto& n : items) {
    const std::string path = n.path;
    s.nodes.insert_or_assign(path, std::move(n));
  }
  if (!s.nodes.contains(kRootPath)) {
    Node root;
    root.path = kRootPath;
    root.role = role::kApplication;
    s.nodes.emplace(root.path, std::move(root));
  }
  std::map<std::string, std::vector<const Node*>> by_parent;
  for (const auto& [path, node] : s.nodes) {
    if (path == kRootPath) continue;
    // Elements whose parent the cache does not hold hang below nothing.
    if (!node.parent.empty() && s.nodes.contains(node.parent)) by_parent[node.parent].push_back(&node);
  }
  for (auto& [parent, kids] : by_parent) {
    std::ranges::stable_sort(kids, [](const Node* a, const Node* b) {
      return std::pair(a->index_in_parent, a->path) < std::pair(b->index_in_parent, b->path);
    });
  }
  if (const auto top = by_parent.find(kRootPath); top != by_parent.end()) {
    for (const Node* w : top->second) s.windows.push_back(w->path);
  }
  // Windows are listed whether shown or not; below them only the shown parts.
  Node& root = s.nodes.at(kRootPath);
  root.path_identifier.clear();
  for (const auto& path : s.windows) {
    Node& w = s.nodes.at(path);
    w.parent_role = root.role;
    w.window = w.path;
    root.children.push_back(path);
    arrange(s, path, path, by_parent, reports_showing(gtk_major), 1);
  }
  name_by_place(s);
  return s;
}

void name_by_place(Snapshot& s) {
  if (const Node* root = s.find(kRootPath)) name_children_by_place(s, *root, 0);
}

cua::platform::Point window_origin(const ShownWindow& window, const cua::platform::Rect& extents) {
  constexpr double kSlack = 2;
  const auto fits = [&](const cua::platform::Rect& r) {
    return std::abs(r.width - extents.width) <= kSlack && std::abs(r.height - extents.height) <= kSlack;
  };
  if (fits(window.bounds)) return {window.bounds.x, window.bounds.y};
  if (fits(window.buffer)) return {window.buffer.x, window.buffer.y};
  const double border = std::max(0.0, (window.bounds.width - extents.width) / 2);
  const double top = std::max(0.0, window.bounds.height - extents.height - border);
  return {window.bounds.x + border, window.bounds.y + top};
}

namespace {

// A popover (GTK 4) counts its elements from its own surface, which lies
// wherever the toolkit opened it: the element whose size is a popup surface's
// of the process stands at that surface's place, and its subtree with it.
std::optional<cua::platform::Point> popover_shift(const Node& node, const std::vector<ShownWindow>& shown) {
  constexpr double kSlack = 1;
  if (!node.extents || node.window == node.path) return std::nullopt;
  const auto fits = [&](const ShownWindow& w) {
    return w.popup && std::abs(w.bounds.width - node.extents->width) <= kSlack &&
           std::abs(w.bounds.height - node.extents->height) <= kSlack;
  };
  const auto popup = std::ranges::find_if(shown, fits);
  if (popup == shown.end()) return std::nullopt;
  return cua::platform::Point{popup->bounds.x - node.extents->x, popup->bounds.y - node.extents->y};
}

// Moves the subtree at `path` (its extents as read) by `shift`.
void shift_subtree(Snapshot& s, const std::string& path, cua::platform::Point shift) {
  Node& node = s.nodes.at(path);
  if (node.extents && !node.carried) {
    node.extents->x += shift.x;
    node.extents->y += shift.y;
  }
  for (const auto& child : node.children) {
    if (s.nodes.contains(child)) shift_subtree(s, child, shift);
  }
}

// Extents read relative to their windows (GTK 4's, and every toolkit's on
// Wayland) placed on the screen: one look at the windows for the whole tree;
// then each popover's subtree moved onto its own surface.
void place_in_windows(Snapshot& s, const std::vector<ShownWindow>& shown) {
  s.window_relative = s.window_relative || std::ranges::any_of(shown, &ShownWindow::relative_extents);
  if (!s.window_relative) return;
  std::map<std::string, std::optional<cua::platform::Point>> origins;
  for (const auto& w : s.windows) {
    const Node& window = s.nodes.at(w);
    const ShownWindow* x = shown_window(shown, window.name, std::nullopt);
    origins.emplace(w, x && window.extents ? std::optional(window_origin(*x, *window.extents)) : std::nullopt);
  }
  std::vector<std::pair<std::string, cua::platform::Point>> popovers;
  for (auto& [path, node] : s.nodes) {
    const auto origin = origins.find(node.window);
    if (!node.extents || node.carried || origin == origins.end() || !origin->second) continue;
    if (const auto shift = popover_shift(node, shown)) {
      popovers.emplace_back(path, cua::platform::Point{shift->x - origin->second->x, shift->y - origin->second->y});
    }
    node.extents->x += origin->second->x;
    node.extents->y += origin->second->y;
  }
  for (const auto& [path, shift] : popovers) shift_subtree(s, path, shift);
}

}  // namespace

const ShownWindow* shown_window(const std::vector<ShownWindow>& shown, const std::string& title,
                                const std::optional<cua::platform::Rect>& at) {
  const auto window = [](const ShownWindow& w) { return !w.popup; };
  const auto front = std::ranges::find_if(shown, window);
  if (front == shown.end()) return nullptr;
  if (!title.empty()) {
    const auto named = std::ranges::find_if(shown, [&](const ShownWindow& w) { return window(w) && w.title == title; });
    return named == shown.end() ? nullptr : &*named;
  }
  if (!at) return &*front;
  const double x = at->x + at->width / 2, y = at->y + at->height / 2;
  const auto holding = std::ranges::find_if(shown, [&](const ShownWindow& w) {
    return window(w) && x >= w.bounds.x && x < w.bounds.x + w.bounds.width && y >= w.bounds.y &&
           y < w.bounds.y + w.bounds.height;
  });
  return holding != shown.end() ? &*holding : &*front;
}

std::expected<Snapshot, cua::platform::AXError> read_snapshot(AccessibilityBus& bus,
                                                             const std::string& bus_name,
                                                             std::int32_t pid,
                                                             std::chrono::milliseconds timeout,
                                                             const ShownWindows& shown_windows,
                                                             const Reuse* reuse) {
  const Budget budget(timeout);
  if (reuse != nullptr) {
    if (auto patched = patch_snapshot(bus, *reuse, budget)) {
      // The elements read again are placed as a whole read places them; the rest carry their places.
      if (*patched && shown_windows) place_in_windows(**patched, shown_windows(pid));
      return std::move(*patched);
    }
  }
  // The tree and the toolkit's version in one round; a GTK 3 application builds
  // its cache only once it hears of a listener, until then GetItems is unknown.
  std::vector<Reply> first;
  for (int attempt = 0;; ++attempt) {
    auto left = budget.next();
    if (!left) return std::unexpected(ax::kCannotComplete);
    std::vector<Call> calls = toolkit_calls(bus_name);
    calls.emplace(calls.begin(), bus_name, "/org/a11y/atspi/cache", "org.a11y.atspi.Cache", "GetItems");
    first = bus.call_all(std::move(calls), *left);
    if (first[0].error != ax::kAttributeUnsupported || attempt == kCacheAttempts) break;
    if (attempt == 0 && (left = budget.next())) bus.announce_listener(*left);
    std::this_thread::sleep_for(kCacheRetryPause);
  }
  if (first[0].error != ax::kSuccess) return std::unexpected(first[0].error);
  const int gtk_major = gtk_major_of(std::span(first).subspan(1));
  const bool web = web_engine_of(std::span(first).subspan(1));
  std::vector<Node> items_read = parse_cache_items(first[0].body.get());
  // Past the first answer, a read that runs out of time keeps what it read:
  // an application too big to read whole is seen in part, not as silent.
  bool cut = false;
  const auto keep = [&cut](const std::expected<void, cua::platform::AXError>& stage) -> std::optional<cua::platform::AXError> {
    if (stage) return std::nullopt;
    if (stage.error() != ax::kCannotComplete) return stage.error();
    cut = true;
    return std::nullopt;
  };
  if (const auto failed = keep(add_uncached_children(bus, bus_name, gtk_major, pid, items_read, budget,
                                                   web ? nullptr : reuse))) {
    return std::unexpected(*failed);
  }
  Snapshot s = arrange_snapshot(bus_name, pid, gtk_major, std::move(items_read));
  s.web = web;
  // A web page is reshaped after its read: its last read is no longer the page's own.
  if (reuse != nullptr && !web && !cut) carry_over(s, *reuse);

  if (!cut && !reports_showing(s.gtk_major)) {
    // GTK 4 reports no SHOWING; there an element is shown when it has an area:
    // the extents come first, and what has none is left out before the rest is asked.
    std::vector<Request> extents;
    for (const Node* n : shown_elements(s)) {
      if ((n->interfaces & iface::kComponent) && !n->extents) extents.push_back({n->path, Detail::Extents});
    }
    if (const auto failed = keep(fill_in(bus, s, extents, budget))) return std::unexpected(*failed);
    if (!cut) leave_out_arealess(s);
  } else if (!cut) {
    if (const auto failed = keep(place_unsure_items(bus, s, budget))) return std::unexpected(*failed);
  }
  if (!cut) {
    std::vector<Request> requests;
    for (const Node* n : detailed_elements(s)) {
      // GTK 4 answers every AccessibleId with "", web engines too.
      auto more = requests_for(*n, s.gtk_major < 4 && !s.web, s.web, s.gtk_major);
      requests.insert(requests.end(), more.begin(), more.end());
    }
    if (const auto failed = keep(fill_in(bus, s, requests, budget))) return std::unexpected(*failed);
  }
  if (!cut) {
    if (const auto failed = keep(follow_up(bus, s, budget))) return std::unexpected(*failed);
  }
  s.cut = cut;
  if (s.web) shape_web_content(s);
  s.window_relative = s.gtk_major >= 4;
  if (shown_windows) place_in_windows(s, shown_windows(pid));
  return s;
}

}  // namespace linux_desktop
