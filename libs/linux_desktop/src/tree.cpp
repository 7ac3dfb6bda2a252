/*
 * Reads an application's accessibility tree over the bus into a Snapshot of nodes keyed by path.
 * read_snapshot drives it: it fetches the cache and the toolkit's version, parses the items, asks
 * level by level for children the cache left out, arranges the result and fills in details in
 * pipelined rounds. Arranging makes no bus calls and is repeated for each level, because what is
 * shown decides what is asked next. One Budget spans all the rounds, and running out of it fails
 * the read.
 */
#include "tree.h"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string_view>
#include <thread>

#include "vocabulary.h"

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
    // Rounding up keeps the last fraction of a millisecond usable: 0.4 ms left gives 1 ms, not a
    // timeout of 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // With 1000 ms per call and 300 ms left, the round gets 300 ms.
    return std::min(per_call_, left);
  }

 private:
  std::chrono::milliseconds per_call_;
  std::chrono::steady_clock::time_point end_;
};

struct InterfaceRow {
  std::string_view name;
  std::uint32_t bit;
};

constexpr auto kInterfaces = std::to_array<InterfaceRow>({
    {"org.a11y.atspi.Component", iface::kComponent},
    {"org.a11y.atspi.Action", iface::kAction},
    {"org.a11y.atspi.Text", iface::kText},
    {"org.a11y.atspi.EditableText", iface::kEditableText},
    {"org.a11y.atspi.Value", iface::kValue},
});

// The reference is a pair of bus name and path. Both strings are borrowed from the variant, and
// the returned std::string is a copy, so the caller may drop the variant at once.
std::string object_path(GVariant* reference) {
  const gchar* name = nullptr;
  const gchar* path = nullptr;
  g_variant_get(reference, "(&s&o)", &name, &path);
  return path;
}

VariantPtr child(GVariant* v, gsize i) { return VariantPtr(g_variant_get_child_value(v, i)); }

// The role name an identifier segment uses: "AXTextArea" -> "TextArea".
std::string_view segment_name(std::string_view ax_role) {
  return ax_role.starts_with("AX") ? ax_role.substr(2) : ax_role;
}

// GTK 4 never says an element is SHOWING.
bool reports_showing(int gtk_major) { return gtk_major != 4; }

// Children of each element in index order, the shown ones only when the
// toolkit reports SHOWING; menu bars are set apart (the application names them).
void arrange(Snapshot& s, const std::string& path, const std::string& window,
             const std::map<std::string, std::vector<const Node*>>& by_parent, bool reports_showing,
             int depth) {
  // An element without listed children has no entry. The depth limit bounds the recursion; what
  // lies deeper stays out of the children lists.
  const auto found = by_parent.find(path);
  if (found == by_parent.end() || depth > 64) return;
  Node& parent = s.nodes.at(path);
  std::map<std::string_view, int> seen;  // per AX role, for the path segments
  for (const Node* c : found->second) {
    Node& node = s.nodes.at(c->path);
    // A hidden element is passed over before it is numbered, and nothing below it is visited. Of
    // three AXButton siblings with the middle one hidden, the others become Button[0] and
    // Button[1].
    if (reports_showing && !node.has(state::kShowing)) continue;
    // Set before map_role, which takes the parent's role into account; requests_for maps with it
    // again later.
    node.parent_role = parent.role;
    node.window = window.empty() ? node.path : window;
    const RoleMapping& mapping = map_role(node.role, node.parent_role);
    const int n = seen[mapping.role]++;
    const std::string base = path == kRootPath ? std::string() : parent.path_identifier + "/";
    node.path_identifier = base + std::string(segment_name(mapping.role)) + "[" + std::to_string(n) + "]";
    if (node.role == role::kMenuBar) {
      // The first menu bar of a window is kept and later ones are ignored. Since it is not among
      // the children, collect() reaches it through this map.
      s.window_menu_bar.try_emplace(node.window, node.path);
    } else {
      parent.children.push_back(node.path);
    }
    arrange(s, node.path, node.window, by_parent, reports_showing, depth + 1);
  }
}

Call method(const Snapshot& s, const std::string& path, const char* interface, const char* name,
            GVariant* parameters = nullptr) {
  return {s.bus_name, path, interface, name, parameters};
}

Call property(const Snapshot& s, const std::string& path, const char* interface, const char* name) {
  return method(s, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name));
}

// What one reply fills in.
enum class Detail { Extents, Actions, Text, Number, Attributes, Identifier, Toolkit, ToolkitName };

struct Request {
  std::string path;
  Detail detail;
};

// Only a negative size means unknown. A size of 0 still gives a rectangle, which
// leave_out_arealess needs in order to tell "no area" from "not known", and a negative x or y is a
// valid place.
std::optional<cua::platform::Rect> extents_of(GVariant* body) {
  gint32 x = 0, y = 0, w = 0, h = 0;
  g_variant_get(body, "((iiii))", &x, &y, &w, &h);
  // A toolkit that does not know an element's place answers -1 for all four.
  if (w < 0 || h < 0) return std::nullopt;
  return cua::platform::Rect{double(x), double(y), double(w), double(h)};
}

void apply(Node& node, Detail detail, GVariant* body) {
  switch (detail) {
    case Detail::Extents:
      node.extents = extents_of(body);
      break;
    case Detail::Actions: {
      VariantPtr list = child(body, 0);
      for (gsize i = 0; i < g_variant_n_children(list.get()); ++i) {
        const gchar* name = nullptr;
        g_variant_get_child(list.get(), i, "(&s&s&s)", &name, nullptr, nullptr);
        // Names are appended, so an element must be asked for its actions only once per read.
        node.actions.emplace_back(name);
      }
      break;
    }
    case Detail::Text: {
      const gchar* text = nullptr;
      g_variant_get(body, "(&s)", &text);
      node.text = text;
      break;
    }
    case Detail::Number: {
      VariantPtr boxed = child(body, 0);
      VariantPtr value(g_variant_get_variant(boxed.get()));
      // A value that is not a double leaves the number unset instead of being converted.
      if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_DOUBLE)) node.number = g_variant_get_double(value.get());
      break;
    }
    case Detail::Attributes: {
      VariantPtr map = child(body, 0);
      const gchar* placeholder = nullptr;
      if (g_variant_lookup(map.get(), "placeholder-text", "&s", &placeholder)) node.placeholder = placeholder;
      break;
    }
    case Detail::Identifier: {
      VariantPtr boxed = child(body, 0);
      VariantPtr value(g_variant_get_variant(boxed.get()));
      if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) {
        const std::string id = g_variant_get_string(value.get(), nullptr);
        // An empty id counts as none, so the node's identifier stays as it was.
        if (!id.empty()) node.identifier = id;
      }
      break;
    }
    case Detail::Toolkit:
    case Detail::ToolkitName:
      break;  // the application's, read by gtk_major_of
  }
}

// `asks_identifier`: false for a toolkit known to leave every AccessibleId empty.
std::vector<Request> requests_for(const Node& node, bool asks_identifier) {
  std::vector<Request> out;
  const RoleMapping& mapping = map_role(node.role, node.parent_role);
  // fill_in marks every element it asked as detailed. A GTK 4 element whose extents were asked in
  // the first pass is therefore not asked again, even if it gave no usable answer.
  if ((node.interfaces & iface::kComponent) && !node.extents && !node.detailed) {
    out.push_back({node.path, Detail::Extents});
  }
  if (node.interfaces & iface::kAction) out.push_back({node.path, Detail::Actions});
  // A password entry's text is never read.
  const bool secure = mapping.subrole == "AXSecureTextField";
  // Both must hold: the role's value is its text, and the element offers the Text interface. A
  // label whose role maps to another value source is not asked for its text.
  if (mapping.value == ValueSource::Text && (node.interfaces & iface::kText) && !secure) {
    out.push_back({node.path, Detail::Text});
  }
  if (mapping.value == ValueSource::Number && (node.interfaces & iface::kValue)) {
    out.push_back({node.path, Detail::Number});
  }
  // Password entries are asked too, since apply() takes nothing but the placeholder from the
  // attributes.
  if (node.interfaces & iface::kText) out.push_back({node.path, Detail::Attributes});
  if (asks_identifier) out.push_back({node.path, Detail::Identifier});
  return out;
}

Call call_for(const Snapshot& s, const Request& r) {
  switch (r.detail) {
    case Detail::Extents:
      return method(s, r.path, "org.a11y.atspi.Component", "GetExtents", g_variant_new("(u)", 0u));
    case Detail::Actions: return method(s, r.path, "org.a11y.atspi.Action", "GetActions");
    case Detail::Text:
      return method(s, r.path, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, -1));
    case Detail::Number: return property(s, r.path, "org.a11y.atspi.Value", "CurrentValue");
    case Detail::Attributes: return method(s, r.path, kAccessible, "GetAttributes");
    case Detail::Identifier: return property(s, r.path, kAccessible, "AccessibleId");
    case Detail::Toolkit: return property(s, r.path, "org.a11y.atspi.Application", "Version");
    case Detail::ToolkitName: return property(s, r.path, "org.a11y.atspi.Application", "ToolkitName");
  }
  return {};
}

// Walks depth first: the element, its children, then the menu bar if the path is a window that has
// one. The pointers refer to nodes inside `s`, so it must outlive `out`.
void collect(const Snapshot& s, const std::string& path, std::vector<const Node*>& out) {
  const Node* node = s.find(path);
  if (node == nullptr) return;
  out.push_back(node);
  for (const auto& c : node->children) collect(s, c, out);
  if (const auto bar = s.window_menu_bar.find(path); bar != s.window_menu_bar.end()) {
    collect(s, bar->second, out);
  }
}

// The shown elements of every window, in walk order.
std::vector<const Node*> shown_elements(const Snapshot& s) {
  std::vector<const Node*> shown;
  for (const auto& w : s.windows) collect(s, w, shown);
  return shown;
}

// One pipelined round within the read's budget. A peer that stopped answering
// mid-way fails the whole read rather than leave half of it.
std::expected<std::vector<Reply>, cua::platform::AXError> round_trip(AccessibilityBus& bus, std::vector<Call> calls,
                                                                     const Budget& budget) {
  const auto left = budget.next();
  if (!left) return std::unexpected(ax::kCannotComplete);
  auto replies = bus.call_all(std::move(calls), *left);
  // Other errors stay in their own replies, and the callers decide whether to pass over that
  // element or field.
  if (std::ranges::any_of(replies, [](const Reply& r) { return r.error == ax::kCannotComplete; })) {
    return std::unexpected(ax::kCannotComplete);
  }
  return replies;
}

// The requests sent in one round, each reply filled into its element.
std::expected<void, cua::platform::AXError> fill_in(AccessibilityBus& bus, Snapshot& s,
                                                    const std::vector<Request>& requests, const Budget& budget) {
  std::vector<Call> calls;
  calls.reserve(requests.size());
  for (const auto& r : requests) calls.push_back(call_for(s, r));
  const auto replies = round_trip(bus, std::move(calls), budget);
  if (!replies) return std::unexpected(replies.error());
  // Replies are matched to requests by position, so reply i belongs to request i.
  for (std::size_t i = 0; i < requests.size(); ++i) {
    Node& node = s.nodes.at(requests[i].path);
    // Set even when the reply is an error, so that a refused request for extents is not repeated.
    // The field itself then stays unset.
    node.detailed = true;
    if ((*replies)[i].error == ax::kSuccess) apply(node, requests[i].detail, (*replies)[i].body.get());
  }
  return {};
}

// Limits for add_uncached_children. Reaching either one ends the search without an error, and what
// was found by then is used.
constexpr int kMaxRounds = 40;
constexpr std::size_t kMaxElements = 4000;

// A property comes as a variant inside the reply's tuple: the first step opens the tuple, the
// second the variant.
VariantPtr unboxed(GVariant* reply) {
  VariantPtr boxed = child(reply, 0);
  return VariantPtr(g_variant_get_variant(boxed.get()));
}

// GTK's major version from the application's Version and ToolkitName replies;
// 0 for another toolkit (Qt's version is Qt's: "6.4.2") or when either is unknown.
int gtk_major_of(const Reply& version, const Reply& toolkit) {
  if (version.error != ax::kSuccess || toolkit.error != ax::kSuccess) return 0;
  const VariantPtr number = unboxed(version.body.get()), name = unboxed(toolkit.body.get());
  if (!g_variant_is_of_type(number.get(), G_VARIANT_TYPE_STRING) ||
      !g_variant_is_of_type(name.get(), G_VARIANT_TYPE_STRING) ||
      g_ascii_strcasecmp(g_variant_get_string(name.get(), nullptr), "GTK") != 0) {
    return 0;
  }
  // atoi stops at the first character that is no digit, so "4.14.2" gives 4. Text without a
  // leading number gives 0, the same as for another toolkit.
  return std::atoi(g_variant_get_string(number.get(), nullptr));
}

// The comparisons are strict, so rectangles that only touch do not overlap: a row starting at y
// 100 is outside a list that spans y 0 to 100.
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
    // Each container is listed once however many of its children are new: 100 rows of one list
    // take 101 calls.
    if (std::ranges::find(containers, fresh[i].parent) == containers.end()) containers.push_back(fresh[i].parent);
  }
  if (asked.empty()) return fresh;
  std::vector<Call> calls;
  // Containers go first and the children after them, and the replies are read back by that order.
  // With 2 containers, replies 0 and 1 are theirs and child k's is reply 2 + k.
  for (const auto& path : containers) calls.push_back(call_for(s, {path, Detail::Extents}));
  for (const std::size_t i : asked) calls.push_back(call_for(s, {fresh[i].path, Detail::Extents}));
  const auto read = round_trip(bus, std::move(calls), budget);
  if (!read) return std::unexpected(read.error());
  const std::vector<Reply>& replies = *read;
  std::map<std::string, cua::platform::Rect> areas;
  for (std::size_t c = 0; c < containers.size(); ++c) {
    if (replies[c].error != ax::kSuccess) continue;
    // A container whose area is refused or unknown gets no entry here, and then none of its
    // children is dropped.
    if (const auto area = extents_of(replies[c].body.get())) areas.emplace(containers[c], *area);
  }
  std::vector<bool> drop(fresh.size(), false);
  for (std::size_t k = 0; k < asked.size(); ++k) {
    Node& n = fresh[asked[k]];
    const Reply& r = replies[containers.size() + k];
    // Kept on the node so that the later passes need not ask for it again.
    if (r.error == ax::kSuccess) n.extents = extents_of(r.body.get());
    const auto area = areas.find(n.parent);
    // Once the container's area is known, a child must prove that it lies inside: one without
    // extents is dropped like one scrolled out of view.
    drop[asked[k]] = area != areas.end() && (!n.extents || !overlaps(*n.extents, area->second));
  }
  std::vector<Node> kept;
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    if (!drop[i]) kept.push_back(std::move(fresh[i]));
  }
  return kept;
}

// The elements below `s`'s shown elements that the cache did not hold: GTK 4
// registers its elements only when first asked for them, and list and tree
// views keep their rows and cells out of it. Asked level by level, each level
// in one pipelined round, within the element budget.
std::expected<void, cua::platform::AXError> add_uncached_children(AccessibilityBus& bus, const std::string& bus_name,
                                                                 int gtk_major, std::int32_t pid,
                                                                 std::vector<Node>& items, const Budget& budget) {
  for (int round = 0; round < kMaxRounds && items.size() < kMaxElements; ++round) {
    // `items` is copied, not moved, because it keeps growing. Arranging it anew tells which
    // elements of the last level are shown, and only those are asked for their children.
    const Snapshot s = arrange_snapshot(bus_name, pid, gtk_major, items);
    std::map<std::string, int> known;
    // Counts the children held so far, hidden ones included, for comparison with the count each
    // element reports.
    for (const auto& n : items) ++known[n.parent];
    // The application too: Qt's cache is always empty, its windows are asked for.
    std::vector<const Node*> shown{s.find(kRootPath)};
    for (const auto& w : s.windows) collect(s, w, shown);
    std::vector<std::string> incomplete;
    for (const Node* n : shown) {
      // A container that manages its descendants (a list or tree view) leaves
      // them out of the cache and reports no count: they are asked for once.
      const bool unlisted = n->child_count < 0 ? known[n->path] == 0 : n->child_count > known[n->path];
      // An element that reports 5 children with 3 held is asked. One that reports -1 is asked only
      // while none of its children is held.
      if (unlisted) incomplete.push_back(n->path);
    }
    if (incomplete.empty()) return {};
    std::vector<Call> calls;
    for (const auto& path : incomplete) calls.push_back({bus_name, path, kAccessible, "GetChildren"});
    const auto lists = round_trip(bus, std::move(calls), budget);
    if (!lists) return std::unexpected(lists.error());
    std::set<std::string> have;
    for (const auto& n : items) have.insert(n.path);
    std::vector<Node> fresh;
    for (std::size_t i = 0; i < incomplete.size(); ++i) {
      // An element that refuses GetChildren is passed over; the others in the round still count.
      if ((*lists)[i].error != ax::kSuccess) continue;
      VariantPtr list = child((*lists)[i].body.get(), 0);
      const gsize count = g_variant_n_children(list.get());
      for (gsize c = 0; c < count && items.size() + fresh.size() < kMaxElements; ++c) {
        Node n;
        n.path = object_path(child(list.get(), c).get());
        // insert() also records the path, so an element that is listed twice or by two parents is
        // taken once, for the first parent that lists it.
        if (!have.insert(n.path).second) continue;
        n.parent = incomplete[i];
        // This is the position in the full list. Siblings left out later leave gaps, which do no
        // harm because the index is used only for sorting.
        n.index_in_parent = static_cast<std::int32_t>(c);
        fresh.push_back(std::move(n));
      }
    }
    auto kept = on_screen(bus, s, std::move(fresh), budget);
    if (!kept) return std::unexpected(kept.error());
    fresh = std::move(*kept);
    // Without this, a round that brought nothing new would be followed by others asking the same,
    // for instance where an element reports more children than it lists.
    if (fresh.empty()) return {};
    // Role, states, interfaces, name, description and child count of each.
    constexpr std::size_t kPerNode = 6;
    calls.clear();
    // The order of these six calls is fixed by the r[0] to r[5] read below; a change here needs
    // the same change there and in kPerNode.
    for (const auto& n : fresh) {
      calls.push_back({bus_name, n.path, kAccessible, "GetRole"});
      calls.push_back({bus_name, n.path, kAccessible, "GetState"});
      calls.push_back({bus_name, n.path, kAccessible, "GetInterfaces"});
      calls.push_back(property(s, n.path, kAccessible, "Name"));
      calls.push_back(property(s, n.path, kAccessible, "Description"));
      calls.push_back(property(s, n.path, kAccessible, "ChildCount"));
    }
    const auto replies = round_trip(bus, std::move(calls), budget);
    if (!replies) return std::unexpected(replies.error());
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      // Points at the first of the element's six replies: those of element 2 start at index 12.
      const auto* r = &(*replies)[i * kPerNode];
      // An element that vanished in between is left out.
      if (std::any_of(r, r + kPerNode, [](const Reply& x) { return x.error != ax::kSuccess; })) continue;
      Node& n = fresh[i];
      g_variant_get(r[0].body.get(), "(u)", &n.role);
      VariantPtr bits = child(r[1].body.get(), 0);
      for (gsize c = 0; c < std::min<gsize>(2, g_variant_n_children(bits.get())); ++c) {
        // The states come as 32-bit words, the low one first. Bit 3 of the second word becomes bit
        // 35 of the mask.
        n.states |= std::uint64_t{g_variant_get_uint32(child(bits.get(), c).get())} << (32 * c);
      }
      std::vector<std::string> interfaces;
      VariantPtr names = child(r[2].body.get(), 0);
      for (gsize c = 0; c < g_variant_n_children(names.get()); ++c) {
        interfaces.emplace_back(g_variant_get_string(child(names.get(), c).get(), nullptr));
      }
      n.interfaces = interface_bits(interfaces);
      n.name = g_variant_get_string(unboxed(r[3].body.get()).get(), nullptr);
      n.description = g_variant_get_string(unboxed(r[4].body.get()).get(), nullptr);
      // In the next round this count decides whether the element is itself asked for children.
      n.child_count = g_variant_get_int32(unboxed(r[5].body.get()).get());
      items.push_back(std::move(n));
    }
  }
  return {};
}

}  // namespace

// Names outside kInterfaces are ignored, so the mask covers only interfaces that have a row in the
// table.
std::uint32_t interface_bits(const std::vector<std::string>& names) {
  std::uint32_t bits = 0;
  for (const auto& n : names) {
    const auto* row = std::ranges::find(kInterfaces, n, &InterfaceRow::name);
    if (row != kInterfaces.end()) bits |= row->bit;
  }
  return bits;
}

// Only the links from parents are cut. The nodes stay in the map, but collect() no longer reaches
// them or what lies below them. An element whose extents are unknown stays; one measured as 0 by
// 20 goes.
void leave_out_arealess(Snapshot& s) {
  for (auto& [path, node] : s.nodes) {
    if (path == kRootPath) continue;  // the windows themselves stay
    std::erase_if(node.children, [&](const std::string& c) {
      const auto& e = s.nodes.at(c).extents;
      return e && (e->width <= 0 || e->height <= 0);
    });
  }
}

std::vector<Node> parse_cache_items(GVariant* reply) {
  std::vector<Node> nodes;
  VariantPtr items = child(reply, 0);
  std::map<std::string, std::vector<std::string>> listed_children;
  for (gsize i = 0; i < g_variant_n_children(items.get()); ++i) {
    VariantPtr item = child(items.get(), i);
    const gsize n = g_variant_n_children(item.get());
    // An item too short to hold the fields read below is skipped.
    if (n < 8) continue;
    Node node;
    node.path = object_path(child(item.get(), 0).get());
    node.parent = object_path(child(item.get(), 2).get());
    // With its parent cleared, arrange_snapshot hangs the element below nothing.
    if (node.parent == "/org/a11y/atspi/null") node.parent.clear();
    VariantPtr third = child(item.get(), 3);
    // Items come in two shapes: either an index and a child count stand here, or a list of the
    // children's references. In the second case the count is the list's length, and the index is
    // worked out after the loop.
    if (g_variant_is_of_type(third.get(), G_VARIANT_TYPE_INT32)) {
      node.index_in_parent = g_variant_get_int32(third.get());
      node.child_count = g_variant_get_int32(child(item.get(), 4).get());
    } else {
      for (gsize c = 0; c < g_variant_n_children(third.get()); ++c) {
        listed_children[node.path].push_back(object_path(child(third.get(), c).get()));
      }
      node.child_count = static_cast<std::int32_t>(listed_children[node.path].size());
    }
    std::vector<std::string> interfaces;
    // Counted from the end because the two shapes differ in length before this point: the
    // interfaces are field 5 of 10 in one and field 4 of 9 in the other.
    VariantPtr names = child(item.get(), n - 5);
    for (gsize c = 0; c < g_variant_n_children(names.get()); ++c) {
      interfaces.emplace_back(g_variant_get_string(child(names.get(), c).get(), nullptr));
    }
    node.interfaces = interface_bits(interfaces);
    node.name = g_variant_get_string(child(item.get(), n - 4).get(), nullptr);
    node.role = g_variant_get_uint32(child(item.get(), n - 3).get());
    node.description = g_variant_get_string(child(item.get(), n - 2).get(), nullptr);
    VariantPtr states = child(item.get(), n - 1);
    for (gsize c = 0; c < std::min<gsize>(2, g_variant_n_children(states.get())); ++c) {
      node.states |= std::uint64_t{g_variant_get_uint32(child(states.get(), c).get())} << (32 * c);
    }
    nodes.push_back(std::move(node));
  }
  // For items that list their children, an element's index is its place in its parent's list: the
  // third one gets 2. It has to wait until here because a parent may come after its children. With
  // the other shape the map is empty and nothing changes.
  for (auto& node : nodes) {
    for (const auto& [parent, kids] : listed_children) {
      const auto at = std::ranges::find(kids, node.path);
      if (at != kids.end()) node.index_in_parent = static_cast<std::int32_t>(at - kids.begin());
    }
  }
  return nodes;
}

Snapshot arrange_snapshot(std::string bus_name, std::int32_t pid, int gtk_major, std::vector<Node> items) {
  Snapshot s;
  s.bus_name = std::move(bus_name);
  s.pid = pid;
  s.gtk_major = gtk_major;
  for (auto& n : items) {
    // Copied first, since the node that holds it is moved from in the next statement. When a path
    // occurs twice, the later item replaces the earlier one.
    const std::string path = n.path;
    s.nodes.insert_or_assign(path, std::move(n));
  }
  // The application's node must exist: it is looked up below with at(), and add_uncached_children
  // uses it without a null check.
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
    // The path breaks ties between equal indexes, so the order, and with it the numbering in the
    // identifiers, does not depend on how the items arrived.
    std::ranges::stable_sort(kids, [](const Node* a, const Node* b) {
      return std::pair(a->index_in_parent, a->path) < std::pair(b->index_in_parent, b->path);
    });
  }
  if (const auto top = by_parent.find(kRootPath); top != by_parent.end()) {
    for (const Node* w : top->second) s.windows.push_back(w->path);
  }
  // Windows are listed whether shown or not; below them only the shown parts.
  Node& root = s.nodes.at(kRootPath);
  // The root adds nothing to the identifiers, so they begin with the window.
  root.path_identifier.clear();
  std::map<std::string_view, int> seen;
  for (const auto& path : s.windows) {
    Node& w = s.nodes.at(path);
    w.parent_role = root.role;
    w.window = w.path;
    const RoleMapping& mapping = map_role(w.role, root.role);
    // The second AXWindow becomes "Window[1]", and the first AXButton directly in it
    // "Window[1]/Button[0]". Numbers run per mapped role, not over all windows.
    w.path_identifier = std::string(segment_name(mapping.role)) + "[" + std::to_string(seen[mapping.role]++) + "]";
    root.children.push_back(path);
    arrange(s, path, path, by_parent, reports_showing(gtk_major), 1);
  }
  return s;
}

std::expected<Snapshot, cua::platform::AXError> read_snapshot(AccessibilityBus& bus,
                                                             const std::string& bus_name,
                                                             std::int32_t pid,
                                                             std::chrono::milliseconds timeout,
                                                             const WindowOrigin& origin_of) {
  // The tree and the toolkit's version in one round; a GTK 3 application builds
  // its cache only once it hears of a listener, until then GetItems is unknown.
  const Budget budget(timeout);
  std::vector<Reply> first;
  // Only carries the bus name, which is all that call_for takes from a snapshot.
  Snapshot probe;
  probe.bus_name = bus_name;
  for (int attempt = 0;; ++attempt) {
    const auto left = budget.next();
    if (!left) return std::unexpected(ax::kCannotComplete);
    first = bus.call_all({{bus_name, "/org/a11y/atspi/cache", "org.a11y.atspi.Cache", "GetItems", nullptr},
                          call_for(probe, {kRootPath, Detail::Toolkit}),
                          call_for(probe, {kRootPath, Detail::ToolkitName})},
                         *left);
    // Only an unsupported GetItems is worth waiting for; success and other errors end the loop at
    // once. After the first try there are up to 10 more, with 50 ms between them, unless the
    // budget runs out sooner.
    if (first[0].error != ax::kAttributeUnsupported || attempt == kCacheAttempts) break;
    // Announced once, after the first failure; the later tries only give the application time to
    // build its cache.
    if (attempt == 0) bus.announce_listener(*left);
    std::this_thread::sleep_for(kCacheRetryPause);
  }
  if (first[0].error != ax::kSuccess) return std::unexpected(first[0].error);
  // An application that does not tell its version gives 0 here and is treated as one that reports
  // SHOWING.
  const int gtk_major = gtk_major_of(first[1], first[2]);
  std::vector<Node> items_read = parse_cache_items(first[0].body.get());
  if (auto added = add_uncached_children(bus, bus_name, gtk_major, pid, items_read, budget); !added) {
    return std::unexpected(added.error());
  }
  Snapshot s = arrange_snapshot(bus_name, pid, gtk_major, std::move(items_read));

  if (!reports_showing(s.gtk_major)) {
    // GTK 4 reports no SHOWING; there an element is shown when it has an area:
    // the extents come first, and what has none is left out before the rest is asked.
    std::vector<Request> extents;
    for (const Node* n : shown_elements(s)) {
      // Rows that on_screen measured already have their extents and are not asked again.
      if ((n->interfaces & iface::kComponent) && !n->extents) extents.push_back({n->path, Detail::Extents});
    }
    if (auto read = fill_in(bus, s, extents, budget); !read) return std::unexpected(read.error());
    leave_out_arealess(s);
  }
  std::vector<Request> requests;
  for (const Node* n : shown_elements(s)) {
    // GTK 4 answers every AccessibleId with "".
    auto more = requests_for(*n, s.gtk_major < 4);
    // Requests of all shown elements are gathered first, so the details take one round and not one
    // per element.
    requests.insert(requests.end(), more.begin(), more.end());
  }
  if (auto read = fill_in(bus, s, requests, budget); !read) return std::unexpected(read.error());
  if (s.gtk_major >= 4 && origin_of) {
    // One look at the X windows per toolkit window, not per element.
    std::map<std::string, std::optional<cua::platform::Point>> origins;
    // The window is looked up by pid and name. An empty origin leaves the extents of its elements
    // as they were read.
    for (const auto& w : s.windows) origins.emplace(w, origin_of(pid, s.nodes.at(w).name));
    for (auto& [path, node] : s.nodes) {
      // Elements that arrange() never reached have no window, so they are not found here and are
      // not moved.
      const auto origin = origins.find(node.window);
      if (!node.extents || origin == origins.end() || !origin->second) continue;
      // Extents relative to the window become screen coordinates: (12, 40) in a window at (300,
      // 200) becomes (312, 240). It is done once, after all extents are read, because a second
      // pass would add the origin again.
      node.extents->x += origin->second->x;
      node.extents->y += origin->second->y;
    }
  }
  return s;
}

}  // namespace linux_desktop
