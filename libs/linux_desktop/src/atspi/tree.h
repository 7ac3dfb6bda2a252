// One application's accessibility tree read in a few round trips: the whole
// tree from Cache.GetItems, then the per-element details (extents, actions,
// text, value, attributes) pipelined for the elements that are shown.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "atspi_bus.h"
#include "cua/platform/value.h"

namespace linux_desktop {

inline constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";

// Interfaces an element implements, as bits.
namespace iface {
inline constexpr std::uint32_t kComponent = 1u << 0;
inline constexpr std::uint32_t kAction = 1u << 1;
inline constexpr std::uint32_t kText = 1u << 2;
inline constexpr std::uint32_t kEditableText = 1u << 3;
inline constexpr std::uint32_t kValue = 1u << 4;
inline constexpr std::uint32_t kSelection = 1u << 5;
inline constexpr std::uint32_t kTable = 1u << 6;
inline constexpr std::uint32_t kHyperlink = 1u << 7;
inline constexpr std::uint32_t kDocument = 1u << 8;
}  // namespace iface


// One choice of a select.
struct Option {
  std::string name;
  std::string path;
  std::int32_t index = -1;  // among its list's children
};

struct Node {
  std::string path;
  std::string parent;  // empty for the application
  std::uint32_t role = 0;
  std::uint32_t parent_role = 0;
  std::string name;
  std::string description;
  std::uint64_t states = 0;
  std::uint32_t interfaces = 0;
  std::int32_t index_in_parent = -1;
  std::int32_t child_count = -1;  // as the element reports it; -1 when it does not know
  std::vector<std::string> children;  // the children shown, in order
  std::string window;                 // the top-level window it belongs to
  std::string identifier;             // given by the application (AccessibleId), else empty
  std::string path_identifier;        // its place in the tree: "Window[0]/Button[1]"
  bool detailed = false;              // the details below were asked for
  bool carried = false;               // ... or carried over from the last read, unchanged since
  std::optional<cua::platform::Rect> extents;
  std::vector<std::string> actions;
  std::optional<std::string> text;
  std::optional<double> number;
  std::optional<std::string> value_text;      // the words a value is shown in (a web date segment's "03")
  std::optional<std::string> placeholder;
  std::optional<std::string> selected_child;  // the path of its Selection's first selected child
  std::optional<std::string> shown_item;      // that child's name: the text a combo box shows
  std::optional<std::string> url;             // a link's target, a web document's address
  std::int32_t level = 0;                     // a heading's level; 0 when it has none
  std::string landmark;                       // a web landmark's kind ("navigation"), else empty
  std::vector<Option> options;                // a web select's options, in order
  std::string option_list;                    // the element holding those options as its children

  [[nodiscard]] bool has(int state) const { return ((states >> state) & 1u) != 0; }
};

struct Snapshot {
  std::string bus_name;
  std::int32_t pid = 0;
  int gtk_major = 0;  // 3 or 4 for GTK; 0 for another toolkit (Qt) or when unknown
  bool web = false;   // a web engine's (Chromium's, Gecko's): its pages are shaped for reading
  bool window_relative = false;  // its extents were read relative to their windows and placed on the screen
  std::unordered_map<std::string, Node> nodes;
  std::vector<std::string> windows;  // the application's top-level windows
  bool cut = false;                  // the read ran out of time: what was read first, not all

  [[nodiscard]] const Node* find(const std::string& path) const {
    const auto it = nodes.find(path);
    return it == nodes.end() ? nullptr : &it->second;
  }
};

// A window of a process as the window manager shows it: toolkits leave out
// what only it knows (GTK 4 its windows' places, whether one is active or a
// dialog), and a window with no accessible name is called what its title says.
struct ShownWindow {
  std::string title;
  cua::platform::Rect bounds;  // its frame on the screen
  bool active = false;  // holds the keyboard focus of the desktop
  bool dialog = false;  // a dialog, or a window kept above another of its own
  cua::platform::Rect buffer;  // what its client draws, shadows included (the bounds where none)
  // Its toolkit places elements relative to it, whatever the toolkit (Wayland).
  bool relative_extents = false;
  // A menu, popover or tooltip surface of the process rather than a window:
  // never a window's match, only where a popover's elements are placed.
  bool popup = false;
};
using ShownWindows = std::function<std::vector<ShownWindow>(std::int32_t)>;

// Where the origin of a window's own coordinates lies on the screen, told from
// the size its toolkit gives the window (`extents`): what it draws whole, its
// frame, or its frame inside decorations it draws itself (a title bar above,
// equal borders elsewhere).
cua::platform::Point window_origin(const ShownWindow& window, const cua::platform::Rect& extents);

// The shown window of that title; else, with `at`, the front one holding
// the middle of `at`; else (no title, no place) the front one.
const ShownWindow* shown_window(const std::vector<ShownWindow>& shown, const std::string& title,
                                const std::optional<cua::platform::Rect>& at);

// The longest one read of an application's tree may take, all calls together;
// past it the read fails as cannot-complete (the application is not responding).
inline constexpr std::chrono::milliseconds kWalkBudget{2000};

// What the last read of the same application lends the next: the details of
// the elements no event marked (nor any element above them for their subtree).
struct Reuse {
  const Snapshot& previous;
  const std::set<std::string>& subtrees;
  const std::set<std::string>& own;
};

std::expected<Snapshot, cua::platform::AXError> read_snapshot(AccessibilityBus& bus,
                                                             const std::string& bus_name,
                                                             std::int32_t pid,
                                                             std::chrono::milliseconds timeout,
                                                             const ShownWindows& shown_windows,
                                                             const Reuse* reuse = nullptr);

// The details of `s`'s elements that `reuse` vouches for, copied from its last read.
void carry_over(Snapshot& s, const Reuse& reuse);

// The tree built from Cache.GetItems items alone (no details): the layout rules
// (shown children, menu bars, synthesised identifiers), apart from the bus.
// GTK 4 (gtk_major 4) does not report SHOWING, so there every child counts as shown.
Snapshot arrange_snapshot(std::string bus_name, std::int32_t pid, int gtk_major, std::vector<Node> items);

// Names each shown element by its place (its path identifier), as arranged.
void name_by_place(Snapshot& s);

// GTK 4's stand-in for SHOWING, once the extents are read: below the windows,
// an element whose extents have no area (a hidden stack page, a closed revealer)
// is left out, and everything inside it with it.
void leave_out_arealess(Snapshot& s);

}  // namespace linux_desktop
