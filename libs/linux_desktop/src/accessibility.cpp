/*
 * Answers AX attribute, action and setter requests about Linux applications by translating them
 * into AT-SPI calls. create_application finds a process on the accessibility bus and hands out its
 * root element; the elements reached from it share one App, which holds the timeout and the cached
 * tree. A request resolves its element's path in that snapshot, which is read again when stale,
 * then goes through one attribute table. The window list, window states and window frames are
 * asked live, because they change without any request made here. Actions and setters mark the
 * snapshot stale once their call has been sent, so the next request sees the result.
 */
#include "accessibility.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>
#include <regex>

#include "vocabulary.h"

namespace linux_desktop {
namespace p = cua::platform;
namespace ax = cua::platform::ax;

// State shared by the refs of one application: a timeout set or an invalidation made through one
// element holds for the others too. The mutex guards timeout, snapshot and stale; bus_name and pid
// are filled in before the App is handed out and do not change afterwards, so they are read
// without it.
struct App {
  std::string bus_name;
  std::int32_t pid = 0;
  std::mutex mutex;
  std::chrono::milliseconds timeout = kDefaultMessagingTimeout;
  std::shared_ptr<const Snapshot> snapshot;
  // Starts true so that the first request reads the tree.
  bool stale = true;

  // Copied out under the lock, so a slow bus call can use it without holding the mutex.
  std::chrono::milliseconds current_timeout() {
    std::lock_guard lock(mutex);
    return timeout;
  }
  // Only marks the tree; the old snapshot stays alive for requests that still hold its shared
  // pointer, and snapshot_of replaces it on the next request.
  void invalidate() {
    std::lock_guard lock(mutex);
    stale = true;
  }
};

namespace {

// Names an element by connection and object path instead of pointing at a Node, so it outlives a
// re-read of the tree. The path is looked up again for each request that needs the tree.
class Ref : public p::ElementRef {
 public:
  Ref(std::shared_ptr<App> app, std::string path) : app_(std::move(app)), path_(std::move(path)) {}
  // Bus names are compared, not App pointers, because object paths are unique only within one
  // connection.
  [[nodiscard]] bool same_element(const p::ElementRef& other) const override {
    const auto* o = dynamic_cast<const Ref*>(&other);
    return o != nullptr && o->app_->bus_name == app_->bus_name && o->path_ == path_;
  }
  // Built from the same two fields that same_element compares, so equal refs hash alike.
  [[nodiscard]] std::size_t element_hash() const override {
    return std::hash<std::string>{}(app_->bus_name) ^ (std::hash<std::string>{}(path_) * 31);
  }
  [[nodiscard]] const std::shared_ptr<App>& app() const { return app_; }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::shared_ptr<App> app_;
  std::string path_;
};

// Null when the element's ref is not one of ours; callers answer that with kIllegalArgument.
const Ref* ref_of(const p::Element& element) { return dynamic_cast<const Ref*>(element.ref()); }

p::Element element(const std::shared_ptr<App>& app, const std::string& path) {
  return p::Element(std::make_shared<Ref>(app, path));
}

p::CopyValueResult ok(p::Value v) { return {ax::kSuccess, std::move(v)}; }
p::CopyValueResult fail(p::AXError e) { return {e, std::nullopt}; }
// An empty string means the application supplied nothing, so it becomes kNoValue instead of an
// empty value.
p::CopyValueResult text_or_none(const std::string& s) { return s.empty() ? fail(ax::kNoValue) : ok(s); }

// GTK 4 names unnamed widgets after their class ("GtkMenuButton"): no label.
bool is_class_name(const std::string& name) {
  // The whole name must match: "GtkMenuButton" does, while "Gtk Demo" has a space and stays a real
  // label. The pattern is compiled once, and the prefix test spares other names the regex.
  static const std::regex pattern("Gtk[A-Z][A-Za-z0-9]*");
  return name.starts_with("Gtk") && std::regex_match(name, pattern);
}

// Names from toolkits before major version 4 are kept even when they look like a class name.
std::string shown_name(const Snapshot& s, const Node& n) {
  return s.toolkit_major >= 4 && is_class_name(n.name) ? std::string() : n.name;
}

// One top-level window as the bus reports it now, apart from the snapshot; states holds one bit
// per AT-SPI state number.
struct LiveWindow {
  std::string path;
  std::uint32_t role = 0;
  std::uint64_t states = 0;
  [[nodiscard]] bool has(int state) const { return ((states >> state) & 1u) != 0; }
};

}  // namespace

// What every attribute reader sees.
struct AtspiAccessibility::Context {
  // These are references into the caller's snapshot and ref, so a Context must not outlive the
  // request that built it.
  AtspiAccessibility& self;
  const std::shared_ptr<App>& app;
  const Snapshot& snapshot;
  const Node& node;

  // The parent's role takes part, so the same AT-SPI role can map differently under different
  // parents.
  [[nodiscard]] const RoleMapping& mapping() const { return map_role(node.role, node.parent_role); }
  [[nodiscard]] bool is_application() const { return node.path == kRootPath; }
  // Both halves are needed: a window-like role nested deeper in the tree is not treated as a
  // top-level window.
  [[nodiscard]] bool is_window() const { return mapping().window && node.parent == kRootPath; }

  Reply call(Call c) const { return self.bus_->call(std::move(c), app->current_timeout()); }

  // The top-level windows as they are now, with their roles and states.
  std::expected<std::vector<LiveWindow>, p::AXError> live_windows() const {
    // The children of the root are listed first, then the role and state of each are fetched in
    // one batch, which saves a wait per window.
    Reply children = call({app->bus_name, kRootPath, "org.a11y.atspi.Accessible", "GetChildren"});
    if (children.error != ax::kSuccess) return std::unexpected(children.error);
    std::vector<LiveWindow> windows;
    VariantPtr list(g_variant_get_child_value(children.body.get(), 0));
    std::vector<Call> calls;
    for (gsize i = 0; i < g_variant_n_children(list.get()); ++i) {
      const gchar* path = nullptr;
      g_variant_get_child(list.get(), i, "(&s&o)", nullptr, &path);
      // The path is borrowed from the list variant; it is copied here and into both calls, so
      // nothing depends on the list afterwards.
      windows.push_back({path});
      calls.push_back({app->bus_name, path, "org.a11y.atspi.Accessible", "GetRole"});
      calls.push_back({app->bus_name, path, "org.a11y.atspi.Accessible", "GetState"});
    }
    auto replies = self.bus_->call_all(std::move(calls), app->current_timeout());
    // Replies are matched by position: window i has its role at 2i and its state at 2i + 1, so
    // window 3 uses replies 6 and 7. One failed reply fails the whole query; a partial list is not
    // returned.
    for (std::size_t i = 0; i < windows.size(); ++i) {
      const Reply& role = replies[2 * i];
      const Reply& states = replies[2 * i + 1];
      if (role.error != ax::kSuccess) return std::unexpected(role.error);
      if (states.error != ax::kSuccess) return std::unexpected(states.error);
      g_variant_get(role.body.get(), "(u)", &windows[i].role);
      VariantPtr bits(g_variant_get_child_value(states.body.get(), 0));
      // The states come as 32-bit words, low word first, so bit 3 of the second word becomes state
      // 35. Stopping at two words keeps the shift below 64, beyond which it would be undefined; a
      // missing word leaves its bits clear.
      for (gsize c = 0; c < std::min<gsize>(2, g_variant_n_children(bits.get())); ++c) {
        guint32 word = 0;
        g_variant_get_child(bits.get(), c, "u", &word);
        windows[i].states |= std::uint64_t{word} << (32 * c);
      }
    }
    // Children whose role is not a window are dropped only now, since their roles were unknown
    // until the replies came.
    std::erase_if(windows, [](const LiveWindow& w) { return !map_role(w.role).window; });
    return windows;
  }

  // Success with an empty optional means there is no suitable window, which callers can tell apart
  // from a bus error.
  std::expected<std::optional<std::string>, p::AXError> focused_window() const {
    auto windows = live_windows();
    if (!windows) return std::unexpected(windows.error());
    for (const auto& w : *windows) {
      if (w.has(state::kActive)) return w.path;
    }
    // Not the active application: its front shown window still has the focus within it.
    for (const auto& w : *windows) {
      // The first match in the application's own child order wins.
      if (w.has(state::kShowing) && !w.has(state::kIconified)) return w.path;
    }
    return std::optional<std::string>();
  }

  // Unlike focused_window this passes over modal windows and roles other than frame and window.
  // With a modal dialog active over a shown frame, focused_window gives the dialog and main_window
  // the frame.
  std::expected<std::optional<std::string>, p::AXError> main_window() const {
    auto windows = live_windows();
    if (!windows) return std::unexpected(windows.error());
    auto is_main = [](const LiveWindow& w) {
      return !w.has(state::kModal) && (w.role == role::kFrame || w.role == role::kWindow) &&
             !w.has(state::kIconified);
    };
    for (const auto& w : *windows) {
      // The active window is preferred; the second pass settles for the first one showing.
      if (w.has(state::kActive) && is_main(w)) return w.path;
    }
    for (const auto& w : *windows) {
      if (is_main(w) && w.has(state::kShowing)) return w.path;
    }
    return std::optional<std::string>();
  }

  // Window frames are read live; other elements' from the snapshot.
  std::expected<p::Rect, p::AXError> frame() const {
    // An element without recorded extents has no frame, which is answered as kNoValue and not as
    // an empty rectangle.
    if (!is_window()) {
      if (!node.extents) return std::unexpected(ax::kNoValue);
      return *node.extents;
    }
    // Coordinate type 0 asks AT-SPI for screen coordinates.
    Reply r = call({app->bus_name, node.path, "org.a11y.atspi.Component", "GetExtents",
                       g_variant_new("(u)", 0u)});
    if (r.error != ax::kSuccess) return std::unexpected(r.error);
    gint32 x = 0, y = 0, w = 0, h = 0;
    g_variant_get(r.body.get(), "((iiii))", &x, &y, &w, &h);
    p::Rect rect{double(x), double(y), double(w), double(h)};
    // For GTK 4 windows the origin found by pid and name is added to the reported position:
    // extents (0, 0, 800, 600) with origin (100, 50) give (100, 50, 800, 600). When no origin is
    // found the rectangle is returned as reported.
    if (snapshot.toolkit_major >= 4 && self.origin_of_) {
      if (const auto origin = self.origin_of_(app->pid, node.name)) {
        rect.x += origin->x;
        rect.y += origin->y;
      }
    }
    return rect;
  }

  // The accessible name; a top-level window without one takes its X window's title.
  std::string title() const {
    std::string name = shown_name(snapshot, node);
    // The fallback is for an element that is its own window; an unnamed button must not take the
    // title of the window around it.
    if (!name.empty() || node.window != node.path || !self.title_of_) return name;
    // A failed frame does not stop the lookup; the title is then sought by pid alone.
    const auto extents = frame();
    return self.title_of_(app->pid, extents ? std::optional(*extents) : std::nullopt).value_or(std::string());
  }

  p::CopyValueResult value() const {
    const RoleMapping& m = mapping();
    // Refused before any value source is looked at, so the text of a secure field is not answered
    // as its value.
    if (m.subrole == "AXSecureTextField") return fail(ax::kAttributeUnsupported);
    switch (m.value) {
      case ValueSource::None: return fail(ax::kNoValue);
      // An empty text is still a value; kNoValue means that no text was recorded at all.
      case ValueSource::Text: return node.text ? ok(*node.text) : fail(ax::kNoValue);
      case ValueSource::Number: return node.number ? ok(p::float_value(*node.number)) : fail(ax::kNoValue);
      case ValueSource::Checked:
        // Indeterminate is tested first, so an element with both states set answers 2 (mixed), not
        // 1.
        return ok(p::integer_value(node.has(state::kIndeterminate) ? 2 : node.has(state::kChecked) ? 1 : 0));
      case ValueSource::Name: return ok(shown_name(snapshot, node));
    }
    return fail(ax::kNoValue);
  }

  // Keeps three outcomes apart: a bus error is passed on, no window is kNoValue, and a path
  // becomes an element.
  p::CopyValueResult element_or_none(const std::expected<std::optional<std::string>, p::AXError>& path) const {
    if (!path) return fail(path.error());
    if (!*path) return fail(ax::kNoValue);
    return ok(element(app, **path));
  }

  // The focused window is asked live, but its menu bar is looked up in the snapshot. When that
  // yields nothing, or the live query fails, the first window in snapshot order that has a menu
  // bar supplies it.
  std::optional<std::string> menu_bar() const {
    auto focused = focused_window();
    if (focused && *focused) {
      if (auto it = snapshot.window_menu_bar.find(**focused); it != snapshot.window_menu_bar.end()) {
        return it->second;
      }
    }
    for (const auto& w : snapshot.windows) {
      if (auto it = snapshot.window_menu_bar.find(w); it != snapshot.window_menu_bar.end()) return it->second;
    }
    return std::nullopt;
  }

  // The first focused element in walk order below the focused window.
  std::optional<std::string> focused_element() const {
    // The window is chosen live, while the focus states below it come from the snapshot.
    auto focused = focused_window();
    if (!focused || !*focused) return std::nullopt;
    std::vector<std::string> pending{**focused};
    while (!pending.empty()) {
      const Node* n = snapshot.find(pending.back());
      pending.pop_back();
      // A child path with no node in the snapshot is skipped and the walk goes on.
      if (n == nullptr) continue;
      // The window's own focused state is ignored, because the element inside it is what is
      // sought.
      if (n->path != **focused && n->has(state::kFocused)) return n->path;
      // Children are pushed in reverse so that the first child is popped first, which makes the
      // walk depth-first in tree order.
      pending.insert(pending.end(), n->children.rbegin(), n->children.rend());
    }
    return std::nullopt;
  }
};

namespace {

using Context = AtspiAccessibility::Context;
using Reader = p::CopyValueResult (*)(const Context&);

p::Value elements(const std::shared_ptr<App>& app, const std::vector<std::string>& paths) {
  p::Array array;
  for (const auto& path : paths) array.items.emplace_back(element(app, path));
  return array;
}

// A clear bit is a successful false, never kNoValue.
p::CopyValueResult bool_state(const Context& c, int which) { return ok(c.node.has(which)); }

// Binds a name to its reader; the lambdas in the table capture nothing, so they convert to plain
// function pointers and the table can be constexpr.
struct AttributeRow {
  std::string_view name;
  Reader read;
};

// The attributes an element answers, in the order AXUIElementCopyAttributeNames lists them.
constexpr auto kAttributes = std::to_array<AttributeRow>({
    {"AXRole", [](const Context& c) { return ok(std::string(c.mapping().role)); }},
    {"AXSubrole",
     [](const Context& c) {
       // The modal state is passed in because the subrole can depend on it as well as on the role.
       return text_or_none(std::string(subrole_for(c.mapping(), c.node.has(state::kModal))));
     }},
    {"AXRoleDescription", [](const Context& c) { return ok(std::string(c.mapping().description)); }},
    {"AXTitle",
     [](const Context& c) {
       // Such an element already gives its name as AXValue, so a title would repeat the same text.
       if (c.mapping().value == ValueSource::Name) return fail(ax::kNoValue);
       return text_or_none(c.title());
     }},
    {"AXDescription", [](const Context&) { return fail(ax::kNoValue); }},
    {"AXHelp", [](const Context& c) { return text_or_none(c.node.description); }},
    {"AXValue", [](const Context& c) { return c.value(); }},
    {"AXPlaceholderValue",
     [](const Context& c) { return c.node.placeholder ? text_or_none(*c.node.placeholder) : fail(ax::kNoValue); }},
    {"AXIdentifier", [](const Context& c) { return text_or_none(c.node.identifier); }},
    {"AXEnabled", [](const Context& c) { return bool_state(c, state::kSensitive); }},
    {"AXFocused", [](const Context& c) { return bool_state(c, state::kFocused); }},
    {"AXSelected", [](const Context& c) { return bool_state(c, state::kSelected); }},
    {"AXModal", [](const Context& c) { return bool_state(c, state::kModal); }},
    {"AXMinimized", [](const Context& c) { return bool_state(c, state::kIconified); }},
    {"AXExpanded", [](const Context& c) { return bool_state(c, state::kExpanded); }},
    {"AXFrame",
     [](const Context& c) {
       // For a window, AXFrame, AXPosition and AXSize each ask the bus anew; AXFrame gives
       // position and size from a single reply.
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
       // The application's children are its windows, taken live so that the answer agrees with
       // AXWindows; other elements use the children in the snapshot.
       if (c.is_application()) {
         auto windows = c.live_windows();
         if (!windows) return fail(windows.error());
         std::vector<std::string> paths;
         for (const auto& w : *windows) paths.push_back(w.path);
         return ok(elements(c.app, paths));
       }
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
    {"AXFocusedUIElement",
     [](const Context& c) {
       if (!c.is_application()) return fail(ax::kAttributeUnsupported);
       // A failed live query and the absence of focus both arrive here as an empty optional, so
       // both are answered with kNoValue.
       const auto path = c.focused_element();
       return path ? ok(element(c.app, *path)) : fail(ax::kNoValue);
     }},
    {"AXMenuBar",
     [](const Context& c) {
       if (!c.is_application()) return fail(ax::kAttributeUnsupported);
       const auto path = c.menu_bar();
       return path ? ok(element(c.app, *path)) : fail(ax::kNoValue);
     }},
});

// Attributes only the application element answers, and ones it does not.
bool answers(const Context& c, std::string_view name) {
  // This one test decides for reading, listing and settability alike, so a name that is not listed
  // is not readable either. A new application-only attribute must be added here as well as to the
  // table.
  static constexpr std::array<std::string_view, 5> kApplicationOnly{"AXWindows", "AXFocusedWindow", "AXMainWindow",
                                                                    "AXFocusedUIElement", "AXMenuBar"};
  const bool application_only = std::ranges::find(kApplicationOnly, name) != kApplicationOnly.end();
  if (c.is_application()) {
    return application_only || name == "AXRole" || name == "AXRoleDescription" || name == "AXTitle" ||
           name == "AXChildren";
  }
  if (application_only) return false;
  const bool geometry = name == "AXFrame" || name == "AXPosition" || name == "AXSize";
  // An element without the Component interface has no geometry to ask for, so these names are
  // unsupported on it and not merely without value.
  if (geometry) return (c.node.interfaces & iface::kComponent) != 0;
  if (name == "AXModal" || name == "AXMinimized") return c.is_window();
  if (name == "AXValue") return c.mapping().value != ValueSource::None;
  return true;
}

// An unknown name and a known one that does not apply to this element give the same error.
p::CopyValueResult read(const Context& c, std::string_view name) {
  const auto* row = std::ranges::find(kAttributes, name, &AttributeRow::name);
  if (row == kAttributes.end() || !answers(c, name)) return fail(ax::kAttributeUnsupported);
  return row->read(c);
}

// AT-SPI action index of each AXAction the element offers (first match wins).
std::vector<std::pair<std::string, int>> offered_actions(const Node& node) {
  // The number paired with a name is its position in node.actions, which DoAction expects, so
  // unmapped actions still count. If action 0 is unmapped and 1 and 2 map to the same name, the
  // single entry carries 1.
  std::vector<std::pair<std::string, int>> out;
  for (std::size_t i = 0; i < node.actions.size(); ++i) {
    const auto mapped = map_action(node.actions[i]);
    if (!mapped) continue;
    if (std::ranges::find(out, *mapped, &std::pair<std::string, int>::first) == out.end()) {
      out.emplace_back(std::string(*mapped), static_cast<int>(i));
    }
  }
  // A value has no numbered action for stepping; -1 tells perform_action to change CurrentValue
  // instead.
  if (node.interfaces & iface::kValue) {
    out.emplace_back("AXIncrement", -1);
    out.emplace_back("AXDecrement", -1);
  }
  return out;
}

}  // namespace

AtspiAccessibility::AtspiAccessibility(std::shared_ptr<AccessibilityBus> bus, WindowOrigin origin_of,
                                       WindowTitle title_of)
    : bus_(std::move(bus)), origin_of_(std::move(origin_of)), title_of_(std::move(title_of)) {
  // A rare event costs the applications nothing; the listener goes away with the connection.
  bus_->announce_listener(kDefaultMessagingTimeout);
}

AtspiAccessibility::~AtspiAccessibility() = default;

std::optional<std::vector<std::pair<std::string, std::int32_t>>> AtspiAccessibility::applications(
    std::chrono::milliseconds timeout) {
  // A registry that cannot be reached gives nullopt, which create_application treats as final; an
  // empty list only means that nothing has joined yet.
  Reply registry = bus_->call(
      {"org.a11y.atspi.Registry", kRootPath, "org.a11y.atspi.Accessible", "GetChildren"}, timeout);
  if (registry.error != ax::kSuccess) return std::nullopt;
  std::vector<std::string> names;
  VariantPtr list(g_variant_get_child_value(registry.body.get(), 0));
  for (gsize i = 0; i < g_variant_n_children(list.get()); ++i) {
    const gchar* name = nullptr;
    g_variant_get_child(list.get(), i, "(&s&o)", &name, nullptr);
    names.emplace_back(name);
  }
  std::vector<Call> calls;
  // The registry knows applications by bus name only, so the bus daemon is asked which process
  // owns each connection.
  for (const auto& n : names) {
    calls.push_back({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "GetConnectionUnixProcessID", g_variant_new("(s)", n.c_str())});
  }
  auto replies = bus_->call_all(std::move(calls), timeout);
  std::vector<std::pair<std::string, std::int32_t>> apps;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // An application can leave the bus between the two queries; it is skipped, and the index still
    // pairs each remaining reply with its name.
    if (replies[i].error != ax::kSuccess) continue;
    guint32 pid = 0;
    g_variant_get(replies[i].body.get(), "(u)", &pid);
    apps.emplace_back(names[i], static_cast<std::int32_t>(pid));
  }
  return apps;
}

// Keeps one App per process, so repeated lookups share the cached tree and timeout. A different
// bus name under the same pid means another connection, and gets a new App; refs to the old one
// keep it alive. The map is guarded by mutex_.
std::shared_ptr<App> AtspiAccessibility::app_for(std::int32_t pid, const std::string& bus_name) {
  std::lock_guard lock(mutex_);
  auto& app = apps_[pid];
  if (!app || app->bus_name != bus_name) {
    app = std::make_shared<App>();
    app->bus_name = bus_name;
    app->pid = pid;
  }
  return app;
}

namespace {

// How long the process has run, from its start time in /proc; nullopt when unknown.
std::optional<std::chrono::milliseconds> process_age(std::int32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself contain spaces or parentheses, so fields
  // are counted from the last closing one.
  const auto close = text.rfind(')');
  std::ifstream uptime_file("/proc/uptime");
  double uptime = 0;
  if (close == std::string::npos || !(uptime_file >> uptime)) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // The text now begins at field 3 of the stat line; this passes over fields 3 to 21 and leaves
  // field 22, the start time in clock ticks since boot, to be read next.
  for (int i = 3; i < 22 && fields >> field; ++i) {
  }
  unsigned long long start_ticks = 0;
  if (!(fields >> start_ticks)) return std::nullopt;
  // With 100 ticks a second, a start at 50000 ticks is 500 seconds after boot; at an uptime of
  // 512.5 seconds the age is 12500 ms.
  const double started = static_cast<double>(start_ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return std::chrono::milliseconds(static_cast<std::int64_t>((uptime - started) * 1000));
}

}  // namespace

std::optional<p::Element> AtspiAccessibility::create_application(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  // A process just launched joins the accessibility bus a moment after its
  // window shows; wait for that (bounded) rather than call it inaccessible.
  constexpr std::chrono::milliseconds kYoung{15000}, kJoinWait{5000}, kPoll{100};
  // A process 3 seconds old is looked for every 100 ms for up to 5 seconds, while one running for
  // a minute is given up after a single listing.
  const auto deadline = std::chrono::steady_clock::now() + kJoinWait;
  for (;;) {
    const auto listed = applications(kDefaultMessagingTimeout);
    if (!listed) return std::nullopt;
    for (const auto& [name, owner] : *listed) {
      if (owner != pid) continue;
      auto app = app_for(pid, name);
      app->invalidate();  // a new look at the application reads its tree afresh
      return element(app, kRootPath);
    }
    const auto age = process_age(pid);
    // An unknown age ends the wait too, so a process that exits meanwhile does not hold the caller
    // until the deadline.
    if (!age || *age > kYoung || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPoll);
  }
}

namespace {

// The current snapshot of the element's application, read when stale.
std::expected<std::shared_ptr<const Snapshot>, p::AXError> snapshot_of(App& app, AccessibilityBus& bus,
                                                                       const WindowOrigin& origin_of) {
  // The lock is released during the tree read, so that setting a timeout or invalidating does not
  // wait for a slow application. Two callers that find the tree stale may each read it; the one
  // stored last stays.
  std::unique_lock lock(app.mutex);
  if (!app.stale && app.snapshot) return app.snapshot;
  const auto timeout = app.timeout;
  lock.unlock();
  auto read = read_snapshot(bus, app.bus_name, app.pid, timeout, origin_of);
  // On failure the stale mark is left as it was, so the next request tries again.
  if (!read) return std::unexpected(read.error());
  auto shared = std::make_shared<const Snapshot>(std::move(*read));
  lock.lock();
  app.snapshot = shared;
  app.stale = false;
  return shared;
}

}  // namespace

// A macro because it declares locals in the calling method and returns from it. snap must stay in
// scope as long as node and context are used, since both point into it. on_error turns an error
// code into the method's own result type: kIllegalArgument for a foreign element, the snapshot's
// error, or kInvalidUIElement for a path no longer in the tree.
#define WITH_CONTEXT(element, on_error)                                            \
  const Ref* ref = ref_of(element);                                                \
  if (ref == nullptr) return on_error(ax::kIllegalArgument);                       \
  auto snap = snapshot_of(*ref->app(), *bus_, origin_of_);                         \
  if (!snap) return on_error(snap.error());                                        \
  const Node* node = (*snap)->find(ref->path());                                   \
  if (node == nullptr) return on_error(ax::kInvalidUIElement);                     \
  [[maybe_unused]] const Context context{*this, ref->app(), **snap, *node}

p::CopyValueResult AtspiAccessibility::copy_attribute_value(const p::Element& e, std::string_view attribute) {
  WITH_CONTEXT(e, fail);
  return read(context, attribute);
}

p::CopyMultipleResult AtspiAccessibility::copy_multiple_attribute_values(const p::Element& e,
                                                                          std::span<const std::string> attributes) {
  auto failed = [](p::AXError code) { return p::CopyMultipleResult{code, std::nullopt}; };
  WITH_CONTEXT(e, failed);
  // The values line up with the requested names, and one attribute's failure fills its own slot
  // while the call as a whole succeeds. All names are read against the same snapshot.
  std::vector<std::optional<p::Value>> values;
  values.reserve(attributes.size());
  for (const auto& name : attributes) {
    auto r = read(context, name);
    if (r.error == ax::kSuccess && r.value) {
      values.emplace_back(std::move(*r.value));
    } else {
      // A reader that succeeds without a value is recorded as kNoValue, so no slot is left empty.
      values.emplace_back(p::AXErrorValue{r.error == ax::kSuccess ? ax::kNoValue : r.error});
    }
  }
  return {ax::kSuccess, std::move(values)};
}

p::CopyNamesResult AtspiAccessibility::copy_attribute_names(const p::Element& e) {
  auto failed = [](p::AXError code) { return p::CopyNamesResult{code, std::nullopt}; };
  WITH_CONTEXT(e, failed);
  std::vector<std::string> names;
  // Names are listed by whether they apply, without reading them, so a listed attribute may still
  // answer kNoValue.
  for (const auto& row : kAttributes) {
    if (answers(context, row.name)) names.emplace_back(row.name);
  }
  return {ax::kSuccess, std::move(names)};
}

p::SettableResult AtspiAccessibility::is_attribute_settable(const p::Element& e, std::string_view attribute) {
  auto failed = [](p::AXError code) { return p::SettableResult{code, false}; };
  WITH_CONTEXT(e, failed);
  // An unsupported name is an error, whereas a supported but read-only one succeeds with false.
  // AXSelectedText is not in the table and is unsupported here; set_attribute_value handles it
  // before asking.
  if (std::ranges::find(kAttributes, attribute, &AttributeRow::name) == kAttributes.end() ||
      !answers(context, attribute)) {
    return {ax::kAttributeUnsupported, false};
  }
  if (attribute == "AXValue") {
    // Text needs both the interface and the editable state, since a read-only field can offer the
    // interface alone.
    const bool text = (node->interfaces & iface::kEditableText) && node->has(state::kEditable);
    const bool number = (node->interfaces & iface::kValue) != 0;
    return {ax::kSuccess, text || number};
  }
  if (attribute == "AXFocused") return {ax::kSuccess, node->has(state::kFocusable)};
  return {ax::kSuccess, false};
}

p::CopyNamesResult AtspiAccessibility::copy_action_names(const p::Element& e) {
  auto failed = [](p::AXError code) { return p::CopyNamesResult{code, std::nullopt}; };
  WITH_CONTEXT(e, failed);
  std::vector<std::string> names;
  for (auto& [name, index] : offered_actions(*node)) names.push_back(name);
  return {ax::kSuccess, std::move(names)};
}

p::AXError AtspiAccessibility::perform_action(const p::Element& e, std::string_view action) {
  auto failed = [](p::AXError code) { return code; };
  WITH_CONTEXT(e, failed);
  // Worked out anew from the current snapshot, so the index fits the action list as last read.
  const auto offered = offered_actions(*node);
  const auto found = std::ranges::find(offered, action, &std::pair<std::string, int>::first);
  if (found == offered.end()) return ax::kActionUnsupported;
  const auto timeout = ref->app()->current_timeout();
  p::AXError result = ax::kSuccess;
  // A real index is passed to DoAction; -1 leads to the value step below.
  if (found->second >= 0) {
    Reply r = bus_->call({ref->app()->bus_name, node->path, "org.a11y.atspi.Action", "DoAction",
                          g_variant_new("(i)", found->second)},
                         timeout);
    result = r.error;
  } else {
    // The value's own step, else one unit.
    Reply increment = bus_->call({ref->app()->bus_name, node->path, "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", "org.a11y.atspi.Value", "MinimumIncrement")},
                                 timeout);
    // One unit is used when the increment cannot be read, is not a double or is not positive; a
    // step of zero would leave the value where it is.
    double step = 1.0;
    if (increment.error == ax::kSuccess) {
      GVariant* boxed = nullptr;
      g_variant_get(increment.body.get(), "(v)", &boxed);
      // Unpacking "v" yields a new reference, which this owner releases.
      VariantPtr owned(boxed);
      if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_DOUBLE) && g_variant_get_double(boxed) > 0) {
        step = g_variant_get_double(boxed);
      }
    }
    // The starting point is the number in the snapshot, or 0 when there is none: from 40 with a
    // step of 5, increment sets 45 and decrement 35.
    const double current = node->number.value_or(0.0);
    const double next = action == "AXIncrement" ? current + step : current - step;
    Reply r = bus_->call({ref->app()->bus_name, node->path, "org.freedesktop.DBus.Properties", "Set",
                          g_variant_new("(ssv)", "org.a11y.atspi.Value", "CurrentValue", g_variant_new_double(next))},
                         timeout);
    result = r.error;
  }
  // Done even after an error, because a call that timed out may still have taken effect in the
  // application.
  ref->app()->invalidate();
  // The bus reports a missing method in attribute terms; the caller asked for an action, so the
  // code is translated.
  return result == ax::kAttributeUnsupported ? ax::kActionUnsupported : result;
}

// Any failure is folded into nullopt, so callers cannot tell an unreachable application from an
// element without such an identifier.
std::optional<std::string> AtspiAccessibility::structural_identifier(const p::Element& e) {
  auto failed = [](p::AXError) { return std::optional<std::string>(); };
  WITH_CONTEXT(e, failed);
  if (node->path_identifier.empty()) return std::nullopt;
  return node->path_identifier;
}

// Needs no tree, so it still answers for an element that has since vanished.
p::PidResult AtspiAccessibility::get_pid(const p::Element& e) {
  const Ref* ref = ref_of(e);
  if (ref == nullptr) return {ax::kIllegalArgument, 0};
  return {ax::kSuccess, ref->app()->pid};
}

p::AXError AtspiAccessibility::set_messaging_timeout(const p::Element& e, float seconds) {
  const Ref* ref = ref_of(e);
  // NaN, infinite and negative values are refused before the conversion, since rounding a
  // non-finite value to an integer has no defined result.
  if (ref == nullptr || !std::isfinite(seconds) || seconds < 0) return ax::kIllegalArgument;
  // The timeout belongs to the whole application, not just this element. A positive value that
  // rounds to zero is raised to 1 ms: 0.0004 seconds becomes 1 ms and 1.5 becomes 1500.
  std::lock_guard lock(ref->app()->mutex);
  // Zero restores the default, as on the platform this stands in for.
  ref->app()->timeout = seconds == 0 ? kDefaultMessagingTimeout
                                     : std::max(std::chrono::milliseconds(1),
                                                std::chrono::milliseconds(std::lround(seconds * 1000.0f)));
  return ax::kSuccess;
}

p::AXError AtspiAccessibility::insert_text(const Node& node, App& app, const std::string& text) {
  if (!(node.interfaces & iface::kEditableText) || !node.has(state::kEditable)) return ax::kAttributeUnsupported;
  const auto timeout = app.current_timeout();
  // The selection is replaced; with none, the text goes in at the caret.
  std::int32_t start = -1, end = -1;
  Reply selection = bus_->call({app.bus_name, node.path, "org.a11y.atspi.Text", "GetSelection", g_variant_new("(i)", 0)},
                               timeout);
  // A failed query leaves both offsets at -1, which leads to the caret branch just as an empty
  // selection does.
  if (selection.error == ax::kSuccess) g_variant_get(selection.body.get(), "(ii)", &start, &end);
  // A selection from 3 to 7 is deleted first and the new text goes in at 3, where the deleted text
  // began.
  if (start >= 0 && end > start) {
    Reply removed = bus_->call({app.bus_name, node.path, "org.a11y.atspi.EditableText", "DeleteText",
                                g_variant_new("(ii)", start, end)},
                               timeout);
    if (removed.error != ax::kSuccess) return removed.error;
  } else {
    Reply caret = bus_->call({app.bus_name, node.path, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.a11y.atspi.Text", "CaretOffset")},
                             timeout);
    if (caret.error != ax::kSuccess) return caret.error;
    GVariant* boxed = nullptr;
    g_variant_get(caret.body.get(), "(v)", &boxed);
    VariantPtr owned(boxed);
    if (!g_variant_is_of_type(boxed, G_VARIANT_TYPE_INT32)) return ax::kFailure;
    // A negative caret offset is taken as the beginning of the text.
    start = std::max(0, g_variant_get_int32(boxed));
  }
  // Counted in characters and not bytes: an accented letter that takes two bytes in UTF-8 counts
  // as one.
  const auto length = static_cast<std::int32_t>(g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size())));
  Reply r = bus_->call({app.bus_name, node.path, "org.a11y.atspi.EditableText", "InsertText",
                        g_variant_new("(isi)", start, text.c_str(), length)},
                       timeout);
  app.invalidate();
  return r.error;
}

p::AXError AtspiAccessibility::set_attribute_value(const p::Element& e, std::string_view attribute,
                                                   const p::Value& value) {
  // Only these can ever be set; anything else is refused before the tree is read.
  if (attribute != "AXValue" && attribute != "AXFocused" && attribute != "AXSelectedText") {
    return ax::kAttributeUnsupported;
  }
  auto failed = [](p::AXError code) { return code; };
  WITH_CONTEXT(e, failed);
  // Comes before the settable check, which would refuse this name; insert_text makes its own check
  // for editability.
  if (attribute == "AXSelectedText") {
    const auto* text = value.get<std::string>();
    return text == nullptr ? ax::kIllegalArgument : insert_text(*node, *ref->app(), *text);
  }
  const auto settable = is_attribute_settable(e, attribute);
  if (settable.error != ax::kSuccess) return settable.error;
  if (!settable.settable) return ax::kAttributeUnsupported;
  const auto timeout = ref->app()->current_timeout();
  // Interface and method start empty; each branch below either fills in both or returns before the
  // call is sent.
  Call call{ref->app()->bus_name, node->path, "", ""};
  if (attribute == "AXFocused") {
    const bool* focus = value.get<bool>();
    if (focus == nullptr) return ax::kIllegalArgument;
    // Only taking the focus has a call here, so a request to drop it succeeds without doing
    // anything.
    if (!*focus) return ax::kSuccess;
    call.interface = "org.a11y.atspi.Component";
    call.method = "GrabFocus";
  } else if (const auto* text = value.get<std::string>()) {
    // Being settable only says that text or a number is accepted. A string sent to a slider passes
    // that check and is refused here, as its type does not fit the interface.
    if (!(node->interfaces & iface::kEditableText)) return ax::kIllegalArgument;
    call.interface = "org.a11y.atspi.EditableText";
    call.method = "SetTextContents";
    call.parameters = g_variant_new("(s)", text->c_str());
  } else if (const auto* number = value.get<p::Number>()) {
    if (!(node->interfaces & iface::kValue)) return ax::kIllegalArgument;
    // Whichever numeric type the value holds is converted to double, the type of CurrentValue.
    const double v = std::visit([](auto n) { return static_cast<double>(n); }, number->value);
    call.interface = "org.freedesktop.DBus.Properties";
    call.method = "Set";
    call.parameters = g_variant_new("(ssv)", "org.a11y.atspi.Value", "CurrentValue", g_variant_new_double(v));
  } else {
    return ax::kIllegalArgument;
  }
  Reply r = bus_->call(std::move(call), timeout);
  // Marked stale whatever the reply, for the same reason as in perform_action.
  ref->app()->invalidate();
  return r.error;
}

}  // namespace linux_desktop
