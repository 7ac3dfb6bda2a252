// The text the model reads: one line per node, or what changed since the
// previous observation.
#include <algorithm>
#include <array>
#include <utility>

#include "cua/json.h"
#include "cua/semantic.h"
#include "semantic/text.h"

namespace cua::semantic {

namespace {

using NamePair = std::pair<std::string_view, std::string_view>;

// Deeper nodes keep this many tabs, so depths 12 and 15 print with the same indentation.
constexpr std::size_t kMaxIndent = 12;
// In bytes, not characters. A longer identifier gets no "Exact ID JSON" item, though its plain
// "ID" item is still printed.
constexpr std::size_t kMaxExactIdBytes = 1024;

// A settable node of these roles gets "string" in its flags; the list has no influence on how the
// value itself is printed.
constexpr std::array<std::string_view, 3> kStringValueRoles = {"AXTextArea", "AXTextField",
                                                               "AXSearchField"};
// Used twice: flags() adds "float" for these when settable, and add_primary_and_value() prints
// their value bare, without "Value: ".
constexpr std::array<std::string_view, 3> kFloatValueRoles = {"AXSlider", "AXScrollBar",
                                                              "AXValueIndicator"};
// Roles whose description stands in for a missing title.
constexpr std::array<std::string_view, 3> kDescribedRoles = {"AXLink", "AXMenuItem", "AXButton"};

// Consulted before kRoleLabels, so an AXWindow with subrole AXDialog reads "dialog" and not
// "window".
constexpr std::array<NamePair, 11> kSubroleLabels = {{
    {"AXDialog", "dialog"},
    {"AXSystemDialog", "dialog"},
    {"AXStandardWindow", "standard window"},
    {"AXCloseButton", "close button"},
    {"AXMinimizeButton", "minimize button"},
    {"AXZoomButton", "full screen button"},
    {"AXFullScreenButton", "full screen button"},
    {"AXIncrementArrow", "increment arrow button"},
    {"AXDecrementArrow", "decrement arrow button"},
    {"AXIncrementPage", "increment page button"},
    {"AXDecrementPage", "decrement page button"},
}};

// The last table role_label() tries; a role that is missing here too prints as "element".
constexpr std::array<NamePair, 23> kRoleLabels = {{
    {"AXTab", "tab"},
    {"AXRow", "row"},
    {"AXLink", "link"},
    {"AXGroup", "group"},
    {"AXWindow", "window"},
    {"AXButton", "button"},
    {"AXSlider", "slider"},
    {"AXWebArea", "HTML content"},
    {"AXMenuBar", "menu bar"},
    {"AXTextArea", "text entry area"},
    {"AXCheckBox", "checkbox"},
    {"AXMenuItem", "menu item"},
    {"AXComboBox", "combo box"},
    {"AXTabGroup", "tab group"},
    {"AXTextField", "text field"},
    {"AXSearchField", "text field"},
    {"AXScrollBar", "scroll bar"},
    {"AXStaticText", "text"},
    {"AXScrollArea", "scroll area"},
    {"AXMenuBarItem", "menu bar item"},
    {"AXPopUpButton", "pop up button"},
    {"AXRadioButton", "radio button"},
    {"AXValueIndicator", "value indicator"},
}};

// Actions the model performs by other means; AXShowMenu stays for menu-bar entries.
constexpr std::array<std::string_view, 6> kPrimaryActions = {"AXPick",    "AXOpen",    "AXPress",
                                                             "AXCancel",  "AXConfirm", "AXShowMenu"};

// The plain and ByPage scroll actions share one display name, so a printed name does not lead back
// to a single action.
constexpr std::array<NamePair, 13> kActionNames = {{
    {"AXRaise", "Raise"},
    {"AXShowMenu", "Show Menu"},
    {"AXIncrement", "Increment"},
    {"AXDecrement", "Decrement"},
    {"AXZoomWindow", "zoom the window"},
    {"AXScrollUp", "Scroll Up"},
    {"AXScrollUpByPage", "Scroll Up"},
    {"AXScrollDown", "Scroll Down"},
    {"AXScrollDownByPage", "Scroll Down"},
    {"AXScrollLeft", "Scroll Left"},
    {"AXScrollLeftByPage", "Scroll Left"},
    {"AXScrollRight", "Scroll Right"},
    {"AXScrollRightByPage", "Scroll Right"},
}};

template <class List>
bool listed(const List& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Scans the table in order and gives the first match. The returned view points into the table's
// string literals, so it stays valid after the call.
template <std::size_t N>
std::optional<std::string_view> lookup(const std::array<NamePair, N>& table, std::string_view key) {
  const auto it = std::find_if(table.begin(), table.end(), [&](const NamePair& e) { return e.first == key; });
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// Keeps the order of n.actions. An AXButton with AXPress and AXRaise yields just "Raise";
// AXShowMenu gets through only on a node marked native_menu_index_only.
std::vector<std::string> secondary_actions(const SemanticNode& n) {
  std::vector<std::string> out;
  for (const auto& action : n.actions) {
    const bool kept_menu = action == "AXShowMenu" && n.native_menu_index_only;
    if (listed(kPrimaryActions, action) && !kept_menu) continue;
    out.push_back(action_display_name(action));
  }
  return out;
}

// The items after the label: the first after one space, the rest after ", ".
class Items {
 public:
  // Holds a reference to the caller's line, which must outlive this object. Create it once the id,
  // role and flags are in the line, since the first item decides its separator from first_ and not
  // from the text.
  explicit Items(std::string& line) : line_(line) {}
  void add(std::string_view item) {
    line_.append(first_ ? " " : ", ");
    first_ = false;
    line_.append(item);
  }
  // Puts a space even after earlier items, so a slider reads "Volume 0.5". Clearing first_ makes
  // the next add() start with ", ".
  void add_after_space(std::string_view item) {
    line_.append(" ");
    first_ = false;
    line_.append(item);
  }

 private:
  std::string& line_;
  bool first_ = true;
};

// Starts with its own space and is empty when nothing applies, so the caller appends it as it is.
// A disabled, settable AXTextField gives " (disabled, settable, string)".
std::string flags(const SemanticNode& n) {
  std::vector<std::string_view> items;
  // Only an explicit False is printed; a node in another state gets no word about it.
  if (n.enabled == Tri::False) items.push_back("disabled");
  if (n.value_settable) {
    items.push_back("settable");
    if (listed(kStringValueRoles, n.role)) items.push_back("string");
    if (listed(kFloatValueRoles, n.role)) items.push_back("float");
  }
  if (items.empty()) return {};
  std::string out = " (";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out.append(", ");
    out.append(items[i]);
  }
  return out + ")";
}

// Tells whether a value can be printed without quoting. Space at either end, a control character,
// a double quote or a backslash would be lost or ambiguous in the bare form.
bool is_plain_value(std::string_view v) {
  return text::trimmed(v).size() == v.size() && !text::has_control_character(v) &&
         v.find_first_of("\"\\") == std::string_view::npos;
}

// The label tells the reader which form follows: bare text, a JSON string, or a JSON string cut to
// kMaxFieldChars. The cut is made before quoting, so the closing quote is still there.
std::string value_item(const std::string& value) {
  if (is_plain_value(value)) return "Value: " + text::normalised(value);
  bool cut = false;
  const std::string_view kept = text::first_chars(value, text::kMaxFieldChars, cut);
  std::string out = cut ? "Value (JSON string, truncated): " : "Value (JSON string): ";
  json::append_string(out, kept);
  return out;
}

// The exact form is added only when collapsing changes the identifier, because the plain "ID" item
// prints the collapsed text and would then not match the real one. It also requires a valid live
// chain and an automation_identifier equal to the identifier.
bool shows_exact_id(const SemanticNode& n) {
  const std::string& id = n.identifier;
  return has_valid_live_chain(n) && n.automation_identifier == id && !id.empty() &&
         id.size() <= kMaxExactIdBytes && !text::is_blank(id) && !text::has_control_character(id) &&
         text::collapsed(id) != id;
}

// Prints at most one name: text content, else the title, else the description, the last only for
// kDescribedRoles. The value follows it.
void add_primary_and_value(const SemanticNode& n, Items& items) {
  if (n.text_content) {
    items.add(text::normalised(*n.text_content));
  } else if (auto title = text::collapsed(n.title); !title.empty()) {
    items.add(title);
  } else if (auto description = text::collapsed(n.description);
             listed(kDescribedRoles, n.role) && !description.empty()) {
    items.add(description);
  }
  // Text content already shows the value.
  if (n.value.empty() || n.text_content) return;
  if (listed(kFloatValueRoles, n.role)) {
    items.add_after_space(text::normalised(n.value));
  } else {
    items.add(value_item(n.value));
  }
}

void add_collapsed(Items& items, std::string_view prefix, std::string_view value) {
  const std::string c = text::collapsed(value);
  if (!c.empty()) items.add(std::string(prefix) + c);
}

// Reuses the node's rendered line, so the sentence shows the same label and flags as the tree. It
// is empty when no node is focused or the focused one has no line; if several are focused, the
// first counts.
std::string focused_line(const SemanticState& state, const std::map<std::uint32_t, std::string>& lines) {
  const auto focused = std::find_if(state.nodes.begin(), state.nodes.end(),
                                    [](const SemanticNode& n) { return n.focused; });
  if (focused == state.nodes.end()) return {};
  const auto line = lines.find(focused->id);
  if (line == lines.end()) return {};
  const std::size_t start = line->second.find_first_not_of('\t');
  return "The focused UI element is " +
         (start == std::string::npos ? std::string() : line->second.substr(start));
}

// Empty lines are dropped without a newline, so callers can pass optional parts such as
// focused_line() unchecked.
void append_line(std::string& text, std::string_view line) {
  if (line.empty()) return;
  if (!text.empty()) text.push_back('\n');
  text.append(line);
}

// Joins neighbouring ids into ranges: with 3, 4, 5 and 9 gone it gives "3-5, 9". This relies on
// the map handing out its ids in ascending order.
std::string removed_ids(const std::map<std::uint32_t, std::string>& previous,
                        const std::map<std::uint32_t, std::string>& current) {
  std::vector<std::uint32_t> gone;
  for (const auto& [id, _] : previous) {
    if (!current.contains(id)) gone.push_back(id);
  }
  if (gone.empty()) return {};
  std::string out = "Removed element IDs: ";
  for (std::size_t i = 0; i < gone.size();) {
    std::size_t j = i;
    while (j + 1 < gone.size() && gone[j + 1] == gone[j] + 1) ++j;
    if (i != 0) out.append(", ");
    out.append(std::to_string(gone[i]));
    if (j != i) out.append("-").append(std::to_string(gone[j]));
    i = j + 1;
  }
  return out;
}

}  // namespace

// The table goes first because cutting the prefix alone would turn AXShowMenu into "ShowMenu". A
// name without "AX" that the table lacks comes back unchanged.
std::string action_display_name(std::string_view action) {
  if (auto name = lookup(kActionNames, action)) return std::string(*name);
  if (action.starts_with("AX")) action.remove_prefix(2);
  return std::string(action);
}

// The application's own role description wins over both tables, but text content comes before it
// and always reads "text".
std::string role_label(const SemanticNode& n) {
  if (n.text_content) return "text";
  if (auto described = text::trimmed(n.role_description); !described.empty()) {
    return std::string(described);
  }
  if (auto label = lookup(kSubroleLabels, n.subrole)) return std::string(*label);
  if (auto label = lookup(kRoleLabels, n.role)) return std::string(*label);
  return "element";
}

std::string selection_sentence(const SemanticNode& n) {
  if (!n.selection || n.selection->location < 0 || n.selection->length < 0) return {};
  // Offsets count characters (code points), as the platform counts them.
  std::size_t at = 0;
  std::int64_t chars = 0, line = 1, column = 1;
  const auto length = static_cast<std::int64_t>(n.value.size());
  while (chars < n.selection->location && static_cast<std::int64_t>(at) < length) {
    const auto lead = static_cast<unsigned char>(n.value[at]);
    if (lead == '\n') {
      ++line;
      // The increment below brings this to 1, the first column of the new line.
      column = 0;
    }
    // The lead byte gives the length of the character: 0xC3 starts one of 2 bytes, 0xE2 one of 3.
    at += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    ++chars;
    ++column;
  }
  const std::string who = std::to_string(n.id);
  if (n.selection->length == 0) {
    return "The caret in " + who + " is on line " + std::to_string(line) + ", column " + std::to_string(column);
  }
  std::size_t end = at;
  // A selection that reaches past the end of the value stops there.
  for (std::int64_t k = 0; k < n.selection->length && static_cast<std::int64_t>(end) < length; ++k) {
    const auto lead = static_cast<unsigned char>(n.value[end]);
    end += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  std::string quoted;
  const std::string_view selected = std::string_view(n.value).substr(at, std::min(end, n.value.size()) - at);
  json::append_string(quoted, text::normalised(selected));
  return "Selected in " + who + ": " + quoted;
}

// An example at depth 2: two tabs, then "7 text field (settable, string) Name, Value: Ann,
// Placeholder: Full name". render_diff() compares these lines as text, so a change in wording or
// order here shows up as changed elements.
std::string render_node_line(const SemanticNode& n) {
  std::string line(std::min<std::size_t>(static_cast<std::size_t>(std::max(n.depth, 0)), kMaxIndent), '\t');
  line.append(std::to_string(n.id)).append(" ").append(role_label(n));
  line.append(flags(n));
  if (n.native_menu_index_only) line.append(" [native-menu-index-only]");
  Items items(line);
  add_primary_and_value(n, items);
  // Skips a description that repeats the title or value. For kDescribedRoles it has been used
  // already if the title was missing, and is otherwise not printed.
  if (!n.description.empty() && n.description != n.title && n.description != n.value &&
      !listed(kDescribedRoles, n.role)) {
    add_collapsed(items, "Description: ", n.description);
  }
  add_collapsed(items, "Placeholder: ", n.placeholder);
  add_collapsed(items, "ID: ", n.identifier);
  if (shows_exact_id(n)) {
    std::string exact = "Exact ID JSON: ";
    json::append_string(exact, n.identifier);
    items.add(exact);
  }
  add_collapsed(items, "Help: ", n.help);
  if (const std::string url = text::normalised(n.url); !url.empty()) items.add("URL: " + url);
  if (const auto actions = secondary_actions(n); !actions.empty()) {
    std::string list = "Secondary Actions: ";
    for (std::size_t i = 0; i < actions.size(); ++i) {
      if (i != 0) list.append(", ");
      list.append(actions[i]);
    }
    items.add(list);
  }
  return line;
}

// Follows the order of state.nodes, not of ids, and passes over nodes that have no entry in lines.
std::string render_full_tree(const SemanticState& state, const std::map<std::uint32_t, std::string>& lines) {
  std::string text = "Window: \"" + state.window_title + "\", App: " + state.app_label + ".";
  const bool native_menu = std::any_of(state.nodes.begin(), state.nodes.end(),
                                       [](const SemanticNode& n) { return n.native_menu_index_only; });
  if (native_menu) append_line(text, kNativeMenuSentence);
  for (const auto& node : state.nodes) {
    if (const auto it = lines.find(node.id); it != lines.end()) append_line(text, it->second);
  }
  append_line(text, focused_line(state, lines));
  return text;
}

// Added and changed lines come in ascending id order, not tree order. The mark stands before the
// tabs, and a change of indentation alone is enough for "~".
std::string render_diff(const SemanticState& state, const std::map<std::uint32_t, std::string>& previous,
                        const std::map<std::uint32_t, std::string>& current) {
  std::string changes;
  for (const auto& [id, line] : current) {
    const auto before = previous.find(id);
    if (before == previous.end()) {
      append_line(changes, "+" + line);
    } else if (before->second != line) {
      append_line(changes, "~" + line);
    }
  }
  const std::string removed = removed_ids(previous, current);
  if (changes.empty() && removed.empty()) {
    return "There has been no change in the accessibility tree for Window: \"" + state.window_title + "\".";
  }
  std::string text = "The following is a diff from the previous accessibility tree for Window: \"" +
                     state.window_title +
                     "\" with ~ and + representing changed and added elements, respectively. Removed "
                     "elements are summarized by ID range.";
  append_line(text, changes);
  append_line(text, removed);
  append_line(text, focused_line(state, current));
  return text;
}

}  // namespace cua::semantic
