// The attributes an AT-SPI element answers, as the platform names them, and the
// live reads (windows, focus, frames) behind them.
#include <gio/gio.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <regex>

#include "accessibility_internal.h"
#include "replies.h"

namespace linux_desktop {
namespace {

// GTK 4 names unnamed widgets after their class ("GtkMenuButton", "AdwGizmo"): no label.
bool is_class_name(const std::string& name) {
  // Built once, on the first call, and shared by later ones.
  static const std::regex pattern("(Gtk|Adw)[A-Z][A-Za-z0-9]*");
  // The cheap prefix tests keep most names away from the regex, which must match the whole name:
  // "GtkMenuButton" is a class name, "Gtk" alone or "Gtk Demo" is not, as a capital must follow
  // the prefix and a space ends the match.
  return (name.starts_with("Gtk") || name.starts_with("Adw")) && std::regex_match(name, pattern);
}

// An empty result means no label. Words from the element's text stand in only for an empty name,
// and they are returned before the class-name test, so that test judges real names alone.
std::string shown_name(const Snapshot& s, const Node& n) {
  const RoleMapping& mapping = map_role(n.role, n.parent_role);
  // A web element without a name is called by its own words (a label, a run of text).
  const bool web_words = s.web && !n.has(state::kEditable) && mapping.value != ValueSource::Text;
  if (n.name.empty() && n.text && (mapping.titled_by_text || web_words)) return *n.text;
  return s.gtk_major >= 4 && is_class_name(n.name) ? std::string() : n.name;
}

// "heading level 2"; a landmark by its kind ("navigation landmark").
std::string role_description(const Node& n) {
  const std::string_view table = map_role(n.role, n.parent_role).description;
  // A heading whose level is unknown (0) falls through to the table's plain description.
  if (n.role == role::kHeading && n.level > 0) return std::string(table) + " level " + std::to_string(n.level);
  if (n.role == role::kLandmark && !n.landmark.empty()) return n.landmark + " " + std::string(table);
  return std::string(table);
}

// A select's choices, so that one can be set by name: "options: Small, Medium, Large".
std::string options_sentence(const Node& n) {
  // Keeps the sentence short for long lists: with 45 options the first 40 are named and ", … (45
  // in all)" follows; with exactly 40 all are named and nothing is added.
  constexpr std::size_t kShownOptions = 40;
  if (n.options.empty()) return {};
  std::string out = "options: ";
  for (std::size_t i = 0; i < n.options.size() && i < kShownOptions; ++i) out += (i ? ", " : "") + n.options[i].name;
  if (n.options.size() > kShownOptions) out += ", … (" + std::to_string(n.options.size()) + " in all)";
  return out;
}

Call window_call(const App& app, const std::string& path, const char* method) {
  return {app.bus_name, path, "org.a11y.atspi.Accessible", method};
}

}  // namespace

// Answers from the application's shared cache while it is fresh, else asks the bus. The mutex is
// let go during the bus calls, so other threads are not held up by a slow application; two of them
// may then read at once, and the later one's result stays. A failed read is returned but not kept,
// so the next caller asks again.
std::expected<std::vector<LiveWindow>, p::AXError> AtspiAccessibility::Context::live_windows() const {
  {
    std::lock_guard lock(app->mutex);
    if (app->live.windows && app->live.fresh()) return *app->live.windows;
  }
  auto windows = read_live_windows();
  std::lock_guard lock(app->mutex);
  if (windows) {
    app->live.renew();
    app->live.windows = *windows;
  }
  return windows;
}

// Replies are matched to windows purely by position: first the child list, then a role and a state
// reply for each window. With two known windows that is five replies, and once the list's own
// reply is dropped, window i has its role at 2i and its states at 2i + 1.
std::expected<std::vector<LiveWindow>, p::AXError> AtspiAccessibility::Context::read_live_windows() const {
  // The roles and states of the windows the snapshot knows go in the same round
  // as the list; a second round only when the list has changed since.
  std::vector<Call> calls{window_call(*app, kRootPath, "GetChildren")};
  for (const auto& path : snapshot.windows) {
    calls.push_back(window_call(*app, path, "GetRole"));
    calls.push_back(window_call(*app, path, "GetState"));
  }
  auto replies = self.bus_->call_all(std::move(calls), app->current_timeout());
  // Only the list's error counts at this point. A window closed since the snapshot may have failed
  // its own calls, and those replies are thrown away if the list turns out to differ.
  if (replies[0].error != ax::kSuccess) return std::unexpected(replies[0].error);
  std::vector<LiveWindow> windows;
  for (auto& path : child_paths(replies[0].body.get())) windows.push_back({std::move(path)});
  // Dropping the list's reply gives both rounds the same layout, so the loop below can index
  // either one.
  replies.erase(replies.begin());
  // The order is compared too: the same windows in another order would pair each one with a
  // neighbour's role and states.
  if (!std::ranges::equal(windows, snapshot.windows, {}, &LiveWindow::path)) {
    calls.clear();
    for (const auto& w : windows) {
      calls.push_back(window_call(*app, w.path, "GetRole"));
      calls.push_back(window_call(*app, w.path, "GetState"));
    }
    replies = self.bus_->call_all(std::move(calls), app->current_timeout());
  }
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const Reply& role = replies[2 * i];
    const Reply& states = replies[2 * i + 1];
    // One window that cannot be read fails the whole list, so callers do not take a partial list
    // for a complete one.
    if (role.error != ax::kSuccess) return std::unexpected(role.error);
    if (states.error != ax::kSuccess) return std::unexpected(states.error);
    windows[i].role = role_of(role.body.get());
    windows[i].states = states_of(states.body.get());
  }
  // Filtering waits until the replies are used up, since removing a window earlier would shift the
  // indices that tie windows to replies.
  std::erase_if(windows, [](const LiveWindow& w) { return !map_role(w.role, role::kApplication).window; });
  std::erase_if(windows, [this](const LiveWindow& w) { return unnamed_and_unshown(w.path); });
  return windows;
}

// True only with evidence against the window: it is in the snapshot, has no name, has extents, and
// none of the shown windows is about its size. Where the window system lists nothing, the window
// is kept. Beside a single shown window of 1200x800, a nameless 1250x860 one stays (50 and 60 are
// within the slack), while a 600x300 one is dropped.
bool AtspiAccessibility::Context::unnamed_and_unshown(const std::string& path) const {
  // Chromium keeps its address bar's pop-ups as nameless windows said to be
  // showing; no window of that size is on the screen.
  constexpr double kSlack = 64;
  const Node* n = snapshot.find(path);
  if (n == nullptr || !n->name.empty() || !n->extents || shown().empty()) return false;
  const auto near = [&](const p::Rect& r) {
    return std::abs(r.width - n->extents->width) <= kSlack && std::abs(r.height - n->extents->height) <= kSlack;
  };
  // Either size will do, as a window's bounds and its buffer can differ.
  return std::ranges::none_of(shown(), [&](const ShownWindow& x) { return near(x.bounds) || near(x.buffer); });
}

// Tells children left out of a cut snapshot from children that are not there: the element claims
// some, yet no node in the snapshot names it as parent. AXChildren then answers an error instead
// of a misleading empty list. Elements that manage their descendants are exempt.
bool AtspiAccessibility::Context::unread_children() const {
  if (!snapshot.cut || node.child_count <= 0 || node.has(state::kManagesDescendants)) return false;
  return std::ranges::none_of(snapshot.nodes, [&](const auto& entry) { return entry.second.parent == node.path; });
}

// Asked at most once in a context's life, and without a source the list is empty. Filling it once
// also matters for identity: shown_as hands out pointers into this vector, and focused_window
// compares them by address.
const std::vector<ShownWindow>& AtspiAccessibility::Context::shown() const {
  if (!shown_windows) shown_windows = self.shown_windows_ ? self.shown_windows_(app->pid) : std::vector<ShownWindow>();
  return *shown_windows;
}

// Null when the snapshot lacks the path or no shown window matches. The pointer is into shown(),
// so it must not outlive this context.
const ShownWindow* AtspiAccessibility::Context::shown_as(const std::string& path) const {
  const Node* n = snapshot.find(path);
  if (n == nullptr) return nullptr;
  // Windows placed at 0,0 by their toolkit: only a title tells them apart there.
  return shown_window(shown(), n->name, snapshot.window_relative ? std::nullopt : n->extents);
}

// Tries the toolkit's ACTIVE state first, then the window system's view, then any window that is
// showing. An empty optional is a success that says no window has the focus; an error means the
// windows could not be read.
std::expected<std::optional<std::string>, p::AXError> AtspiAccessibility::Context::focused_window() const {
  auto windows = live_windows();
  if (!windows) return std::unexpected(windows.error());
  for (const auto& w : *windows) {
    if (w.has(state::kActive)) return w.path;
  }
  // GTK 4 and some dialogs never report ACTIVE: the window manager knows the
  // active window, and else the application's front one.
  for (const bool active_only : {true, false}) {
    for (const auto& x : shown()) {
      if (active_only && !x.active) continue;
      // Matches from the shown window back to the accessible one, so the window system's order
      // decides in the second pass, not the order of the application's children.
      const auto match = std::ranges::find_if(*windows, [&](const LiveWindow& w) { return shown_as(w.path) == &x; });
      if (match != windows->end() && !match->has(state::kIconified)) return match->path;
    }
  }
  for (const auto& w : *windows) {
    if (w.has(state::kShowing) && !w.has(state::kIconified)) return w.path;
  }
  return std::optional<std::string>();
}

// Prefers the active window if it qualifies, else takes the first showing one that does. With an
// active modal dialog over a document, the first pass rejects the dialog and the second returns
// the document's window.
std::expected<std::optional<std::string>, p::AXError> AtspiAccessibility::Context::main_window() const {
  auto windows = live_windows();
  if (!windows) return std::unexpected(windows.error());
  auto is_main = [this](const LiveWindow& w) {
    const RoleMapping& mapping = map_role(w.role, role::kApplication);
    // A window the window system does not know gives null, which does not count against it.
    const ShownWindow* x = shown_as(w.path);
    return !w.has(state::kModal) && mapping.subrole == "AXStandardWindow" && !w.has(state::kIconified) &&
           !(x && x->dialog);
  };
  for (const auto& w : *windows) {
    if (w.has(state::kActive) && is_main(w)) return w.path;
  }
  for (const auto& w : *windows) {
    if (is_main(w) && w.has(state::kShowing)) return w.path;
  }
  return std::optional<std::string>();
}

// Ordinary elements answer from the snapshot; only windows are read live. The result is kept for
// this context whether it succeeded or failed, so a failed read is not tried again here.
std::expected<p::Rect, p::AXError> AtspiAccessibility::Context::frame() const {
  if (!is_window()) {
    if (!node.extents) return std::unexpected(ax::kNoValue);
    return *node.extents;
  }
  // AXFrame, AXPosition and AXSize asked together are one look at the window.
  if (!window_frame) window_frame = live_window_frame();
  return *window_frame;
}

// Follows the pattern of live_windows and shares its freshness, with one kept frame for each
// window path.
std::expected<p::Rect, p::AXError> AtspiAccessibility::Context::live_window_frame() const {
  {
    std::lock_guard lock(app->mutex);
    const auto kept = app->live.frames.find(node.path);
    if (kept != app->live.frames.end() && app->live.fresh()) return kept->second;
  }
  auto rect = read_live_window_frame();
  std::lock_guard lock(app->mutex);
  if (rect) {
    app->live.renew();
    app->live.frames.insert_or_assign(node.path, *rect);
  }
  return rect;
}

std::expected<p::Rect, p::AXError> AtspiAccessibility::Context::read_live_window_frame() const {
  Reply r = call(detail_call(app->bus_name, node.path, Detail::Extents));
  if (r.error != ax::kSuccess) return std::unexpected(r.error);
  // A window whose place its toolkit does not know keeps the -1s it was given.
  p::Rect rect = extents_of(r.body.get()).value_or(p::Rect{-1, -1, -1, -1});
  // The window system's frame is the window's: a toolkit that does not know its
  // window's place does not know its frame either (GTK 3 on Wayland counts its
  // shadows in), and GTK 3 on X11 counts the window manager's title bar in,
  // which no picture of the window holds (points mapped through it landed a
  // title bar's height too high).
  if (rect.width >= 0) {
    const auto at = snapshot.window_relative ? std::nullopt : std::optional(rect);
    if (const ShownWindow* x = shown_window(shown(), node.name, at)) return x->bounds;
  }
  return rect;
}

std::string AtspiAccessibility::Context::title() const {
  std::string name = shown_name(snapshot, node);
  // Only a window goes on to borrow a title; any other nameless element stays nameless.
  if (!name.empty() || node.window != node.path) return name;
  const auto extents = frame();
  // The name is empty, so the frame is what can identify the window; if the frame could not be
  // read, nothing is passed for it.
  const ShownWindow* x = shown_window(shown(), "", extents ? std::optional(*extents) : std::nullopt);
  return x ? x->title : std::string();
}

p::CopyValueResult AtspiAccessibility::Context::value() const {
  const RoleMapping& m = mapping();
  if (m.subrole == "AXSecureTextField") return fail(ax::kAttributeUnsupported);
  switch (m.value) {
    case ValueSource::None: return fail(ax::kNoValue);
    case ValueSource::Text:
      // A list's cell is named by its text (GTK); a sheet's by its place, its text its value.
      if (!node.text || (m.role == "AXCell" && *node.text == node.name)) return fail(ax::kNoValue);
      return ok(*node.text);
    case ValueSource::Number:
      if (node.value_text) return ok(*node.value_text);
      return node.number ? ok(p::float_value(*node.number)) : fail(ax::kNoValue);
    case ValueSource::Selected: return ok(p::integer_value(shown_tab() ? 1 : 0));
    case ValueSource::Checked:
      return ok(p::integer_value(node.has(state::kIndeterminate) ? 2 : node.has(state::kChecked) ? 1 : 0));
    case ValueSource::Name: return ok(shown_name(snapshot, node));
    case ValueSource::Shown: return node.shown_item ? ok(*node.shown_item) : fail(ax::kNoValue);
  }
  return fail(ax::kNoValue);
}

// A tab shown in its tab list: GTK marks it SELECTED; Qt 6 marks neither
// SELECTED nor CHECKED and gives its shown tab alone the FOCUSED state.
bool AtspiAccessibility::Context::shown_tab() const {
  const auto marked = [](const Node& n) { return n.has(state::kSelected) || n.has(state::kChecked); };
  if (marked(node)) return true;
  const Node* list = snapshot.find(node.parent);
  if (list == nullptr || !node.has(state::kFocused)) return false;
  return std::ranges::none_of(list->children, [&](const std::string& path) {
    const Node* tab = snapshot.find(path);
    return tab != nullptr && marked(*tab);
  });
}

// Keeps two outcomes apart: a failed lookup passes on its own error, while a lookup that found
// nothing becomes kNoValue.
p::CopyValueResult AtspiAccessibility::Context::element_or_none(const std::expected<std::optional<std::string>, p::AXError>& path) const {
  if (!path) return fail(path.error());
  if (!*path) return fail(ax::kNoValue);
  return ok(element(app, **path));
}

// Finds the focused window live, then walks the snapshot beneath it, depth first, for a node with
// FOCUSED. Failure to read the windows and finding no such node both give nullopt.
std::optional<std::string> AtspiAccessibility::Context::focused_element() const {
  auto focused = focused_window();
  if (!focused || !*focused) return std::nullopt;
  std::vector<std::string> pending{**focused};
  while (!pending.empty()) {
    const Node* n = snapshot.find(pending.back());
    pending.pop_back();
    // A child may be listed by its parent without being in the snapshot; it is passed over.
    if (n == nullptr) continue;
    // The window itself may carry FOCUSED; it is skipped so that an element inside it is found.
    if (n->path != **focused && n->has(state::kFocused)) return n->path;
    // Pushed in reverse because the stack is popped from its end: children A, B, C go on as C, B,
    // A, so A and all beneath it are visited before B.
    pending.insert(pending.end(), n->children.rbegin(), n->children.rend());
  }
  return std::nullopt;
}

namespace {

using Reader = p::CopyValueResult (*)(const Context&);

p::Value elements(const std::shared_ptr<App>& app, const std::vector<std::string>& paths) {
  p::Array array;
  for (const auto& path : paths) array.items.emplace_back(element(app, path));
  return array;
}

p::CopyValueResult bool_state(const Context& c, int which) { return ok(c.node.has(which)); }

// The reader is a plain function pointer, so the lambdas in the table must capture nothing and
// take all they need from the context.
struct AttributeRow {
  std::string_view name;
  Reader read;
};

// The attributes an element answers, in the order AXUIElementCopyAttributeNames lists them.
constexpr auto kAttributes = std::to_array<AttributeRow>({
    {"AXRole", [](const Context& c) { return ok(std::string(c.mapping().role)); }},
    {"AXSubrole",
     [](const Context& c) {
       const bool dialog = c.is_window() && c.shown_as(c.node.path) && c.shown_as(c.node.path)->dialog;
       return text_or_none(std::string(subrole_for(c.mapping(), c.node.has(state::kModal) || dialog)));
     }},
    {"AXRoleDescription", [](const Context& c) { return ok(role_description(c.node)); }},
    {"AXTitle",
     [](const Context& c) {
       if (c.mapping().value == ValueSource::Name) return fail(ax::kNoValue);
       return text_or_none(c.title());
     }},
    {"AXDescription", [](const Context& c) { return text_or_none(options_sentence(c.node)); }},
    {"AXHelp", [](const Context& c) { return text_or_none(c.node.description); }},
    {"AXURL", [](const Context& c) { return c.node.url ? text_or_none(*c.node.url) : fail(ax::kNoValue); }},
    {"AXValue", [](const Context& c) { return c.value(); }},
    {"AXPlaceholderValue",
     [](const Context& c) { return c.node.placeholder ? text_or_none(*c.node.placeholder) : fail(ax::kNoValue); }},
    {"AXIdentifier", [](const Context& c) { return text_or_none(c.node.identifier); }},
    // GTK 4 sets SENSITIVE only, LibreOffice's cells ENABLED only.
    {"AXEnabled",
     [](const Context& c) { return ok(c.node.has(state::kSensitive) || c.node.has(state::kEnabled)); }},
    {"AXFocused", [](const Context& c) { return bool_state(c, state::kFocused); }},
    {"AXSelected", [](const Context& c) { return bool_state(c, state::kSelected); }},
    {"AXModal", [](const Context& c) { return bool_state(c, state::kModal); }},
    {"AXMinimized", [](const Context& c) { return bool_state(c, state::kIconified); }},
    {"AXExpanded", [](const Context& c) { return bool_state(c, state::kExpanded); }},
    {"AXFrame",
     [](const Context& c) {
       auto f = c.frame();
       return f ? ok(*f) : fail(f.error());
     }},
    {"AXPosition",
     [](const Context& c) {
       auto f = c.frame();
       return f ? ok(p::Point{f->x, f->y}) : fail(f.error());
     }},
    {"AXSize",
     [](const Context& c) {
       auto f = c.frame();
       return f ? ok(p::Size{f->width, f->height}) : fail(f.error());
     }},
    {"AXChildren",
     [](const Context& c) {
       if (c.is_application()) {
         auto windows = c.live_windows();
         if (!windows) return fail(windows.error());
         std::vector<std::string> paths;
         for (const auto& w : *windows) paths.push_back(w.path);
         return ok(elements(c.app, paths));
       }
       if (c.unread_children()) return fail(ax::kCannotComplete);
       return ok(elements(c.app, c.node.children));
     }},
    {"AXParent",
     [](const Context& c) {
       if (c.is_application() || c.node.parent.empty()) return fail(ax::kNoValue);
       return ok(element(c.app, c.node.parent));
     }},
    {"AXWindow",
     [](const Context& c) { return c.node.window.empty() ? fail(ax::kNoValue) : ok(element(c.app, c.node.window)); }},
    {"AXWindows",
     [](const Context& c) {
       if (!c.is_application()) return fail(ax::kAttributeUnsupported);
       auto windows = c.live_windows();
       if (!windows) return fail(windows.error());
       std::vector<std::string> paths;
       for (const auto& w : *windows) paths.push_back(w.path);
       return ok(elements(c.app, paths));
     }},
    {"AXFocusedWindow",
     [](const Context& c) {
       return c.is_application() ? c.element_or_none(c.focused_window()) : fail(ax::kAttributeUnsupported);
     }},
    {"AXMainWindow",
     [](const Context& c) {
       return c.is_application() ? c.element_or_none(c.main_window()) : fail(ax::kAttributeUnsupported);
     }},
    {"AXSelectedTextRange",
     [](const Context& c) {
       const auto range = c.selected_range();
       return range ? ok(*range) : fail(range.error());
     }},
    {"AXFocusedUIElement",
     [](const Context& c) {
       if (!c.is_application()) return fail(ax::kAttributeUnsupported);
       const auto path = c.focused_element();
       return path ? ok(element(c.app, *path)) : fail(ax::kNoValue);
     }},
});

// Attributes only the application element answers, and ones it does not.
bool answers(const Context& c, std::string_view name) {
  // No AXMenuBar: a menu bar here is drawn in its window and read with it.
  static constexpr std::array<std::string_view, 4> kApplicationOnly{"AXWindows", "AXFocusedWindow", "AXMainWindow",
                                                                    "AXFocusedUIElement"};
  const bool application_only = std::ranges::find(kApplicationOnly, name) != kApplicationOnly.end();
  if (c.is_application()) {
    return application_only || name == "AXRole" || name == "AXRoleDescription" || name == "AXTitle" ||
           name == "AXChildren";
  }
  if (application_only) return false;
  const bool geometry = name == "AXFrame" || name == "AXPosition" || name == "AXSize";
  if (geometry) return (c.node.interfaces & iface::kComponent) != 0;
  if (name == "AXModal" || name == "AXMinimized") return c.is_window();
  if (name == "AXValue") return c.mapping().value != ValueSource::None;
  if (name == "AXSelectedTextRange") return (c.node.interfaces & iface::kText) != 0;
  return true;
}

// An unknown name and one this element does not answer give the same error. Both checks come
// before the reader runs, so a refused attribute costs no bus call.
p::CopyValueResult read(const Context& c, std::string_view name) {
  const auto* row = std::ranges::find(kAttributes, name, &AttributeRow::name);
  if (row == kAttributes.end() || !answers(c, name)) return fail(ax::kAttributeUnsupported);
  return row->read(c);
}

}  // namespace

p::CopyValueResult read_attribute(const Context& c, std::string_view name) { return read(c, name); }

// Agrees with read() on what is supported, but decides it without reading the value.
bool answers_attribute(const Context& c, std::string_view name) {
  return std::ranges::find(kAttributes, name, &AttributeRow::name) != kAttributes.end() && answers(c, name);
}

std::vector<std::string> answered_attributes(const Context& c) {
  std::vector<std::string> names;
  for (const auto& row : kAttributes) {
    if (answers(c, row.name)) names.emplace_back(row.name);
  }
  return names;
}

// Pairs each offered action's name with its index in node.actions, the position of the toolkit's
// own action. An index of -1 marks a step that has no such action behind it.
std::vector<std::pair<std::string, int>> offered_actions(const Node& node) {
  std::vector<std::pair<std::string, int>> out;
  for (std::size_t i = 0; i < node.actions.size(); ++i) {
    const auto mapped = map_action(node.actions[i], node.role);
    if (!mapped) continue;
    // The first of several actions with the same mapped name wins: if actions 0 and 2 both map to
    // AXPress, only index 0 is offered.
    if (std::ranges::find(out, *mapped, &std::pair<std::string, int>::first) == out.end()) {
      out.emplace_back(std::string(*mapped), static_cast<int>(i));
    }
  }
  // A menu opens by its one action (GTK's "click", Qt's "Press"): it shows its menu.
  const auto press = std::ranges::find(out, "AXPress", &std::pair<std::string, int>::first);
  // Both names carry the same index, so either one runs the same toolkit action. The append may
  // move the vector's storage, so press must not be used after it.
  if (node.role == role::kMenu && press != out.end()) out.emplace_back("AXShowMenu", press->second);
  // Only what holds a number steps (LibreOffice gives its cells a Value too).
  if ((node.interfaces & iface::kValue) && map_role(node.role, node.parent_role).value == ValueSource::Number) {
    out.emplace_back("AXIncrement", -1);
    out.emplace_back("AXDecrement", -1);
  }
  return out;
}

}  // namespace linux_desktop
