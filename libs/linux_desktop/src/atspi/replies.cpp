/*
 * Builds the D-Bus calls that query accessible objects and turns the answers into Node fields and
 * plain values; nothing here sends a call. Builders and readers work in pairs, such as detail_call
 * with apply_detail and add_description_calls with apply_description, and batched replies must
 * come back in the order their calls were added. A method's answer is a tuple, so readers unwrap
 * its first child before looking at the value. Property answers also carry a variant, whose type
 * property_value checks; the other readers expect a body that already has the signature of the
 * method called.
 */
#include "replies.h"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <map>
#include <string_view>

namespace linux_desktop {
namespace {

constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// The path that stands for "no object". Readers here turn it into an empty parent, an unset
// selected child or nullopt.
constexpr std::string_view kNullPath = "/org/a11y/atspi/null";

// The two layouts of a cache item: at-spi2 2.46 on sends the index in the
// parent and the child count, older bridges (and Qt's) the list of children.
constexpr const char* kIndexedItem = "((so)(so)(so)iiassusau)";
// Both layouts open with three references, of which the first (the item) and the third (its
// parent) are used. They part at member 3: two integers in one, a single array in the other, so
// each later member sits one place lower in this layout.
constexpr const char* kListedItem = "((so)(so)(so)a(so)assusau)";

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
    {"org.a11y.atspi.Selection", iface::kSelection},
    {"org.a11y.atspi.Table", iface::kTable},
    {"org.a11y.atspi.Hyperlink", iface::kHyperlink},
    {"org.a11y.atspi.Document", iface::kDocument},
});

// GLib hands back a new reference here, and the VariantPtr takes it over. The index must be below
// the number of children.
VariantPtr child(GVariant* v, gsize i) { return VariantPtr(g_variant_get_child_value(v, i)); }

bool is(GVariant* v, const char* type) { return g_variant_is_of_type(v, G_VARIANT_TYPE(type)) != FALSE; }

// An (so) reference's object path.
std::string object_path(GVariant* reference) { return g_variant_get_string(child(reference, 1).get(), nullptr); }

std::string string_of(GVariant* s) { return g_variant_get_string(s, nullptr); }

// "au": the first two words are the 64 state bits.
std::uint64_t state_bits(GVariant* words) {
  std::uint64_t bits = 0;
  for (gsize c = 0; c < std::min<gsize>(2, g_variant_n_children(words)); ++c) {
    // Widened before the shift, since shifting a 32-bit word by 32 is undefined. Words {1, 2} give
    // 0x200000001; a missing second word leaves the upper half zero.
    bits |= std::uint64_t{g_variant_get_uint32(child(words, c).get())} << (32 * c);
  }
  return bits;
}

// "as": the interfaces we use, as bits.
std::uint32_t interfaces_in(GVariant* names) {
  std::uint32_t bits = 0;
  for (gsize c = 0; c < g_variant_n_children(names); ++c) {
    const std::string_view name = g_variant_get_string(child(names, c).get(), nullptr);
    const auto* row = std::ranges::find(kInterfaces, name, &InterfaceRow::name);
    // An interface without a row in the table is skipped, so its absence from the bits does not
    // mean the element lacks it.
    if (row != kInterfaces.end()) bits |= row->bit;
  }
  return bits;
}

Call property_call(const std::string& bus_name, const std::string& path, const char* interface, const char* name) {
  return {bus_name, path, kProperties, "Get", g_variant_new("(ss)", interface, name)};
}

// nullopt means the reply held no string at all; an empty string is a valid value and is returned
// as such.
std::optional<std::string> property_string(GVariant* reply) {
  const VariantPtr value = property_value(reply, G_VARIANT_TYPE_STRING);
  if (!value) return std::nullopt;
  return string_of(value.get());
}

// The item must already have one of the two layouts. In the listed one an item does not know its
// own index, so its children's paths are gathered in listed_children for parse_cache_items to work
// out the indices once all items are read.
Node cache_item(GVariant* item, std::map<std::string, std::vector<std::string>>& listed_children) {
  Node node;
  node.path = object_path(child(item, 0).get());
  node.parent = object_path(child(item, 2).get());
  if (node.parent == kNullPath) node.parent.clear();
  const VariantPtr third = child(item, 3);
  // The next member to read. The indexed layout uses up member 4 as the child count, so interfaces
  // to states are members 5 to 9; in the listed layout they are 4 to 8.
  std::size_t at = 4;
  if (is(third.get(), "i")) {
    node.index_in_parent = g_variant_get_int32(third.get());
    node.child_count = g_variant_get_int32(child(item, at++).get());
  } else {
    auto& kids = listed_children[node.path];
    for (gsize c = 0; c < g_variant_n_children(third.get()); ++c) kids.push_back(object_path(child(third.get(), c).get()));
    node.child_count = static_cast<std::int32_t>(kids.size());
  }
  node.interfaces = interfaces_in(child(item, at++).get());
  node.name = string_of(child(item, at++).get());
  node.role = g_variant_get_uint32(child(item, at++).get());
  node.description = string_of(child(item, at++).get());
  node.states = state_bits(child(item, at).get());
  return node;
}

}  // namespace

// The reply must go to apply_detail with the same Detail, as the body does not say which question
// it answers.
Call detail_call(const std::string& bus_name, const std::string& path, Detail detail) {
  switch (detail) {
    case Detail::Extents:
      return {bus_name, path, "org.a11y.atspi.Component", "GetExtents", g_variant_new("(u)", 0u)};
    case Detail::Actions: return {bus_name, path, "org.a11y.atspi.Action", "GetActions"};
    case Detail::Text: return {bus_name, path, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, -1)};
    case Detail::TextToEnd:
      return {bus_name, path, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, G_MAXINT32)};
    case Detail::Number: return property_call(bus_name, path, "org.a11y.atspi.Value", "CurrentValue");
    case Detail::Attributes: return {bus_name, path, kAccessible, "GetAttributes"};
    case Detail::Identifier: return property_call(bus_name, path, kAccessible, "AccessibleId");
    // Only the first selected child is asked for, even where several are selected.
    case Detail::SelectedChild:
      return {bus_name, path, "org.a11y.atspi.Selection", "GetSelectedChild", g_variant_new("(i)", 0)};
    case Detail::Link: return {bus_name, path, "org.a11y.atspi.Hyperlink", "GetURI", g_variant_new("(i)", 0)};
    case Detail::Document: return {bus_name, path, "org.a11y.atspi.Document", "GetAttributes"};
  }
  return {bus_name, path, "", ""};
}

// Fills just the fields that belong to the detail. Extents are overwritten even when unknown,
// while empty links, identifiers and null references leave the node as it was. Actions are
// appended, so applying them twice to one node would list them twice.
void apply_detail(Node& node, Detail detail, GVariant* body) {
  switch (detail) {
    case Detail::Extents: node.extents = extents_of(body); break;
    case Detail::Actions: {
      const VariantPtr list = child(body, 0);
      for (gsize i = 0; i < g_variant_n_children(list.get()); ++i) {
        // A localized name without a letter (Gecko answers ";;") is no name:
        // the action's own name is asked for instead.
        std::string name = string_of(child(child(list.get(), i).get(), 0).get());
        if (std::ranges::none_of(name, [](unsigned char c) { return std::isalnum(c); })) name.clear();
        // Pushed even when empty: the position in node.actions is the index that action_name_call
        // needs.
        node.actions.push_back(std::move(name));
      }
      break;
    }
    case Detail::Text:
    case Detail::TextToEnd: node.text = string_of(child(body, 0).get()); break;
    case Detail::Number:
      if (const VariantPtr value = property_value(body, G_VARIANT_TYPE_DOUBLE)) {
        node.number = g_variant_get_double(value.get());
      }
      break;
    case Detail::Attributes: {
      const VariantPtr map = child(body, 0);
      // The "&s" lookups below lend pointers into the map's data instead of copying it, so they
      // must not be used after the map is released.
      const gchar* placeholder = nullptr;
      if (g_variant_lookup(map.get(), "placeholder-text", "&s", &placeholder)) node.placeholder = placeholder;
      // Web engines: a heading's level, a landmark's kind.
      const gchar* text = nullptr;
      // Text that is not a number counts as 0 and negatives are raised to 0: "2" gives 2, "-1"
      // gives 0.
      if (g_variant_lookup(map.get(), "level", "&s", &text)) node.level = std::max(0, std::atoi(text));
      if (g_variant_lookup(map.get(), "xml-roles", "&s", &text)) node.landmark = text;
      // Gecko's date segments keep 0 as their number and show their value in words.
      if (g_variant_lookup(map.get(), "valuetext", "&s", &text) && *text != '\0') node.value_text = text;
      break;
    }
    case Detail::Link:
      if (auto url = string_of(child(body, 0).get()); !url.empty()) node.url = std::move(url);
      break;
    case Detail::Document: {
      // Chromium says "URI", Gecko "DocURL".
      const VariantPtr map = child(body, 0);
      const gchar* url = nullptr;
      // "DocURL" is looked up only when "URI" is absent; a "URI" that is present but empty ends
      // the search and leaves the url unset.
      if (g_variant_lookup(map.get(), "URI", "&s", &url) || g_variant_lookup(map.get(), "DocURL", "&s", &url)) {
        if (*url != '\0') node.url = url;
      }
      break;
    }
    case Detail::Identifier:
      if (auto id = property_string(body); id && !id->empty()) node.identifier = std::move(*id);
      break;
    case Detail::SelectedChild: {
      // A selection without a child answers the null reference.
      std::string path = object_path(child(body, 0).get());
      if (path != kNullPath) node.selected_child = std::move(path);
      break;
    }
  }
}

Call name_call(const std::string& bus_name, const std::string& path) {
  return property_call(bus_name, path, kAccessible, "Name");
}

std::optional<std::string> name_of(GVariant* reply) { return property_string(reply); }

// The index is the action's position in the GetActions list, counted from 0.
Call action_name_call(const std::string& bus_name, const std::string& path, std::int32_t index) {
  return {bus_name, path, "org.a11y.atspi.Action", "GetName", g_variant_new("(i)", index)};
}

std::string action_name_of(GVariant* reply) { return string_of(child(reply, 0).get()); }

// The order is a contract with apply_description, which reads the replies by position: role 0,
// state 1, interfaces 2, name 3, description 4, child count 5. Calls are appended, so several
// elements can share one vector, but each element's replies must then be passed on as their own
// span.
void add_description_calls(std::vector<Call>& calls, const std::string& bus_name, const std::string& path) {
  calls.emplace_back(bus_name, path, kAccessible, "GetRole");
  calls.emplace_back(bus_name, path, kAccessible, "GetState");
  calls.emplace_back(bus_name, path, kAccessible, "GetInterfaces");
  calls.push_back(name_call(bus_name, path));
  calls.push_back(property_call(bus_name, path, kAccessible, "Description"));
  calls.push_back(child_count_call(bus_name, path));
}

Call child_count_call(const std::string& bus_name, const std::string& path) {
  return property_call(bus_name, path, kAccessible, "ChildCount");
}

// nullopt keeps an unreadable count apart from a real count of 0.
std::optional<std::int32_t> child_count_of(GVariant* reply) {
  const VariantPtr count = property_value(reply, G_VARIANT_TYPE_INT32);
  if (!count) return std::nullopt;
  return g_variant_get_int32(count.get());
}

// All or nothing: one failed call, a wrong number of replies or a property of the wrong type
// returns false with the node untouched.
bool apply_description(Node& node, std::span<const Reply> replies) {
  if (replies.size() != kDescriptionCalls ||
      std::ranges::any_of(replies, [](const Reply& r) { return r.error != cua::platform::ax::kSuccess; })) {
    return false;
  }
  // The three values that can still turn out missing are read before the first write to the node,
  // which is what keeps a failure from leaving it half filled.
  auto name = property_string(replies[3].body.get());
  auto description = property_string(replies[4].body.get());
  const auto count = child_count_of(replies[5].body.get());
  if (!name || !description || !count) return false;
  node.role = role_of(replies[0].body.get());
  node.states = states_of(replies[1].body.get());
  node.interfaces = interfaces_in(child(replies[2].body.get(), 0).get());
  node.name = std::move(*name);
  node.description = std::move(*description);
  node.child_count = *count;
  return true;
}

// gtk_major_of and web_engine_of rely on this order: version first, toolkit name second.
std::vector<Call> toolkit_calls(const std::string& bus_name) {
  std::vector<Call> calls;
  calls.push_back(property_call(bus_name, kRootPath, "org.a11y.atspi.Application", "Version"));
  calls.push_back(property_call(bus_name, kRootPath, "org.a11y.atspi.Application", "ToolkitName"));
  return calls;
}

// 0 stands for "not GTK" as well as "could not tell". The number parse stops at the first dot, so
// "4.14.2" gives 4.
int gtk_major_of(std::span<const Reply> replies) {
  if (replies.size() != 2 || replies[0].error != cua::platform::ax::kSuccess ||
      replies[1].error != cua::platform::ax::kSuccess) {
    return 0;
  }
  const auto version = property_string(replies[0].body.get());
  const auto toolkit = property_string(replies[1].body.get());
  if (!version || !toolkit || g_ascii_strcasecmp(toolkit->c_str(), "GTK") != 0) return 0;
  return std::atoi(version->c_str());
}

// Only the toolkit name matters, so a failed version call does not spoil the answer, though both
// replies must be present.
bool web_engine_of(std::span<const Reply> replies) {
  if (replies.size() != 2 || replies[1].error != cua::platform::ax::kSuccess) return false;
  const auto toolkit = property_string(replies[1].body.get());
  return toolkit && (g_ascii_strcasecmp(toolkit->c_str(), "Chromium") == 0 ||
                     g_ascii_strcasecmp(toolkit->c_str(), "Gecko") == 0);
}

std::vector<Node> parse_cache_items(GVariant* reply) {
  std::vector<Node> nodes;
  const VariantPtr items = child(reply, 0);
  std::map<std::string, std::vector<std::string>> listed_children;
  for (gsize i = 0; i < g_variant_n_children(items.get()); ++i) {
    const VariantPtr item = child(items.get(), i);
    // An item of neither layout is left out.
    if (is(item.get(), kIndexedItem) || is(item.get(), kListedItem)) {
      nodes.push_back(cache_item(item.get(), listed_children));
    }
  }
  // A second pass, because a child may come before its parent in the reply. With kids {"/a", "/b",
  // "/c"} the node "/b" gets index 1. Items of the indexed layout add nothing to listed_children,
  // so their own index stands unless another item's list names them.
  for (auto& node : nodes) {
    for (const auto& [parent, kids] : listed_children) {
      const auto at = std::ranges::find(kids, node.path);
      if (at != kids.end()) node.index_in_parent = static_cast<std::int32_t>(at - kids.begin());
    }
  }
  return nodes;
}

// Null references are kept, so an entry's position stays the child's index.
std::vector<std::string> child_paths(GVariant* reply) {
  std::vector<std::string> paths;
  const VariantPtr list = child(reply, 0);
  for (gsize c = 0; c < g_variant_n_children(list.get()); ++c) paths.push_back(object_path(child(list.get(), c).get()));
  return paths;
}

// The bus name half of each reference; entry i belongs to the same child as entry i of child_paths
// for the same reply.
std::vector<std::string> child_names(GVariant* reply) {
  std::vector<std::string> names;
  const VariantPtr list = child(reply, 0);
  for (gsize c = 0; c < g_variant_n_children(list.get()); ++c) {
    names.push_back(string_of(child(child(list.get(), c).get(), 0).get()));
  }
  return names;
}

// Only a negative size counts as unknown. A negative position is valid, as on a monitor left of
// the main one: (-1920, 0, 800, 600) is returned, and so is a rectangle of zero size.
std::optional<cua::platform::Rect> extents_of(GVariant* reply) {
  gint32 x = 0, y = 0, w = 0, h = 0;
  g_variant_get(reply, "((iiii))", &x, &y, &w, &h);
  // A toolkit that does not know an element's place answers -1 for all four.
  if (w < 0 || h < 0) return std::nullopt;
  return cua::platform::Rect{double(x), double(y), double(w), double(h)};
}

std::uint32_t role_of(GVariant* reply) { return g_variant_get_uint32(child(reply, 0).get()); }

std::uint64_t states_of(GVariant* reply) { return state_bits(child(reply, 0).get()); }

// Accepts a null reply, and returns null for that, for a body that is not a single variant and for
// a value of another type, so callers need one test for all three.
VariantPtr property_value(GVariant* reply, const GVariantType* type) {
  if (reply == nullptr || !is(reply, "(v)")) return nullptr;
  VariantPtr value(g_variant_get_variant(child(reply, 0).get()));
  if (!g_variant_is_of_type(value.get(), type)) return nullptr;
  return value;
}

std::int32_t pid_of_reply(GVariant* reply) {
  return static_cast<std::int32_t>(g_variant_get_uint32(child(reply, 0).get()));
}

std::pair<std::int32_t, std::int32_t> selection_of(GVariant* reply) {
  gint32 start = 0, end = 0;
  g_variant_get(reply, "(ii)", &start, &end);
  return {start, end};
}

bool boolean_of(GVariant* reply) { return g_variant_get_boolean(child(reply, 0).get()) != FALSE; }

std::int32_t integer_of(GVariant* reply) { return g_variant_get_int32(child(reply, 0).get()); }

// Keeps only the path and drops the bus name, so the caller has to know which connection the
// object belongs to.
std::optional<std::string> reference_of(GVariant* reply) {
  std::string path = object_path(child(reply, 0).get());
  if (path == kNullPath) return std::nullopt;
  return path;
}

Call table_cell_call(const std::string& bus_name, const std::string& table, std::int32_t row, std::int32_t column) {
  return {bus_name, table, "org.a11y.atspi.Table", "GetAccessibleAt", g_variant_new("(ii)", row, column)};
}

// Turns a row and column into a child index; table_place_call goes the other way.
Call table_index_call(const std::string& bus_name, const std::string& table, std::int32_t row, std::int32_t column) {
  return {bus_name, table, "org.a11y.atspi.Table", "GetIndexAt", g_variant_new("(ii)", row, column)};
}

// One call yields one coordinate, so finding a cell's full place takes two: one with row true, one
// with it false.
Call table_place_call(const std::string& bus_name, const std::string& table, bool row, std::int32_t index) {
  return {bus_name, table, "org.a11y.atspi.Table", row ? "GetRowAtIndex" : "GetColumnAtIndex",
          g_variant_new("(i)", index)};
}

Call index_in_parent_call(const std::string& bus_name, const std::string& path) {
  return {bus_name, path, kAccessible, "GetIndexInParent"};
}

}  // namespace linux_desktop
