// How the answers of other applications are read: the one place that looks
// inside a reply body. The bus hands out only bodies of the type their call
// names (vocabulary.cpp); what those types leave open (a property's boxed
// value, a cache item's layout) is checked here, and what does not fit reads
// as nothing. No reply can make a read abort.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "atspi_bus.h"
#include "tree.h"

typedef struct _GVariantType GVariantType;  // NOLINT: GLib's own spelling

namespace linux_desktop {

// What one detail reply fills in of a shown element.
enum class Detail : std::uint8_t {
  Extents,
  Actions,
  Text,
  TextToEnd,  // the same, asked up to the largest offset: GTK 4 answers GetText(0, -1) with nothing
  Number,
  Attributes,
  Identifier,
  SelectedChild,
  Link,      // a link's target (Hyperlink)
  Document,  // a document's address (Document attributes)
};

Call detail_call(const std::string& bus_name, const std::string& path, Detail detail);
void apply_detail(Node& node, Detail detail, GVariant* body);

// What the cache holds of an element, asked of one it does not hold: role,
// states, interfaces, name, description and child count, in that order.
inline constexpr std::size_t kDescriptionCalls = 6;
void add_description_calls(std::vector<Call>& calls, const std::string& bus_name, const std::string& path);
// False when any of the element's replies failed (it vanished in between).
bool apply_description(Node& node, std::span<const Reply> replies);

// An element's child count, asked live (a cache may hold -1 for a container
// that manages its descendants); none when the reply holds no number.
Call child_count_call(const std::string& bus_name, const std::string& path);
std::optional<std::int32_t> child_count_of(GVariant* reply);

// The name of another element (the item a combo box shows), as its reply fills it in.
Call name_call(const std::string& bus_name, const std::string& path);
std::optional<std::string> name_of(GVariant* reply);

// The name of an element's action by its index, for a toolkit whose action
// list leaves the (localized) name empty.
Call action_name_call(const std::string& bus_name, const std::string& path, std::int32_t index);
std::string action_name_of(GVariant* reply);

// The application's toolkit, asked beside the cache: its Version and ToolkitName.
std::vector<Call> toolkit_calls(const std::string& bus_name);
// GTK's major version from the replies to toolkit_calls; 0 for another
// toolkit (Qt's version is Qt's: "6.4.2") or when either is unknown.
int gtk_major_of(std::span<const Reply> replies);
// Whether those replies name a web engine (Chromium and its Electron and CEF
// applications, Gecko).
bool web_engine_of(std::span<const Reply> replies);

// The elements one GetItems reply lists (both the index and the child-list layouts).
std::vector<Node> parse_cache_items(GVariant* reply);
// The object paths a GetChildren reply lists, in order, and the bus names
// (the registry's children are the applications).
std::vector<std::string> child_paths(GVariant* reply);
std::vector<std::string> child_names(GVariant* reply);
// A GetExtents reply; nothing for a toolkit that does not know the place.
std::optional<cua::platform::Rect> extents_of(GVariant* reply);
std::uint32_t role_of(GVariant* reply);
std::uint64_t states_of(GVariant* reply);
// A Properties.Get reply's value when it is of `type`; null otherwise.
VariantPtr property_value(GVariant* reply, const GVariantType* type);
// The process id a GetConnectionUnixProcessID reply names.
std::int32_t pid_of_reply(GVariant* reply);
// A GetSelection reply: start and end offsets.
std::pair<std::int32_t, std::int32_t> selection_of(GVariant* reply);
// A reply of one boolean (GetActive).
bool boolean_of(GVariant* reply);
// An "(i)" reply's number.
std::int32_t integer_of(GVariant* reply);
// A "((so))" reply's object; none for the null reference.
std::optional<std::string> reference_of(GVariant* reply);

// A table's cell at a row and column, that cell's child index, the row
// (`row`) or column of a child index, and an element's own child index.
Call table_cell_call(const std::string& bus_name, const std::string& table, std::int32_t row, std::int32_t column);
Call table_index_call(const std::string& bus_name, const std::string& table, std::int32_t row, std::int32_t column);
Call table_place_call(const std::string& bus_name, const std::string& table, bool row, std::int32_t index);
Call index_in_parent_call(const std::string& bus_name, const std::string& path);

}  // namespace linux_desktop
