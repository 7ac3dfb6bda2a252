/*
 * Answers accessibility reads, actions and writes on the simulated desktop, and acts out failures
 * configured on its nodes. Calls that need the scene start in begin_call, which takes a snapshot,
 * checks the permission, locates the element and plays a slow answer. Reads then build the
 * element's whole attribute map with AttrBuilder and pick from it, unless a configured fault comes
 * first. Writes are checked against the snapshot, then locate the element again inside a store
 * update and change it there. Time-outs and application flags live in this object under its mutex,
 * not in the scene.
 */
#include <algorithm>
#include <thread>

#include "behaviour.h"
#include "elements.h"
#include "facilities.h"

namespace sim {
namespace {

namespace ax = p::ax;
using Attrs = std::map<std::string, std::optional<p::Value>>;  // empty value: kAXErrorNoValue

// The map is built on the first call and kept. A role outside it reads as "unknown"; node() asks
// only when the node has no description of its own.
std::string default_role_description(const std::string& role) {
  static const std::map<std::string, std::string> names = {
      {"AXApplication", "application"}, {"AXWindow", "standard window"}, {"AXSheet", "sheet"},
      {"AXButton", "button"}, {"AXTextArea", "text entry area"}, {"AXTextField", "text field"},
      {"AXStaticText", "text"}, {"AXRow", "row"}, {"AXLink", "link"}, {"AXWebArea", "HTML content"},
      {"AXBusyIndicator", "busy indicator"}, {"AXProgressIndicator", "progress indicator"},
      {"AXScrollArea", "scroll area"}, {"AXToolbar", "toolbar"}, {"AXOutline", "outline"},
      {"AXMenuBar", "menu bar"}, {"AXMenuBarItem", "menu bar item"}, {"AXGroup", "group"},
      {"AXCheckBox", "checkbox"}, {"AXSecureTextField", "secure text field"},
      {"AXSearchField", "search text field"}, {"AXPopUpButton", "pop up button"}, {"AXSlider", "slider"},
      {"AXScrollBar", "scroll bar"}, {"AXIncrementor", "stepper"}, {"AXRadioButton", "radio button"}};
  const auto it = names.find(role);
  return it == names.end() ? "unknown" : it->second;
}

// Text roles carry a value and selection attributes even when they are empty, and accept AXFocused
// and AXSelectedText without listing them as settable.
bool is_text_role(const std::string& role) {
  return role == "AXTextArea" || role == "AXTextField" || role == "AXStaticText" ||
         role == "AXSearchField" || role == "AXSecureTextField";
}

// The three attributes describe one rectangle and must agree, so they are set together.
void put_frame(Attrs& a, const p::Rect& r) {
  a["AXFrame"] = p::Value(r);
  a["AXPosition"] = p::Value(p::Point{r.x, r.y});
  a["AXSize"] = p::Value(p::Size{r.width, r.height});
}

void put_text(Attrs& a, const char* name, const std::string& v) {
  // An empty string leaves the attribute out, so reading it gives kAttributeUnsupported and not an
  // empty value.
  if (!v.empty()) a[name] = p::Value(v);
}

// The first focused node below `nodes`, as a child-index path.
std::optional<std::vector<std::uint32_t>> focused_path(const Application& app,
                                                       const std::vector<Node>& nodes,
                                                       std::int64_t now) {
  for (std::uint32_t i = 0; i < nodes.size(); ++i) {
    // A hidden node hides its subtree as well, so a focused field inside it isn't reported.
    if (!node_is_shown(app, nodes[i], now)) continue;
    if (nodes[i].focused) return std::vector<std::uint32_t>{i};
    if (auto sub = focused_path(app, nodes[i].children, now)) {
      // Each level puts its own index in front as the recursion returns: for the third child of
      // the first node the inner call gives {2} and this one {0, 2}.
      sub->insert(sub->begin(), i);
      return sub;
    }
  }
  return std::nullopt;
}

struct AttrBuilder {
  Desktop& d;
  const Scene& scene;
  const SimElement& e;
  const Located& at;
  // One clock reading serves the whole build, so a node can't be shown in one attribute and hidden
  // in another.
  std::int64_t now;
  // True when the caller asked for a position; otherwise window() draws no jitter.
  bool wants_frame;

  p::Element window_element(const Window& w) const {
    return make_element(e.pid(), ElementKind::Window, w.number);
  }

  p::Array node_children(const std::vector<Node>& nodes, ElementKind kind,
                         std::vector<std::uint32_t> base) const {
    p::Array arr;
    for (std::uint32_t i = 0; i < nodes.size(); ++i) {
      if (!node_is_shown(*at.app, nodes[i], now)) continue;
      auto path = base;
      // The index counts hidden siblings too, because a path addresses the stored list: with the
      // second of three nodes hidden, the paths end in 0 and 2.
      path.push_back(i);
      arr.items.emplace_back(make_element(e.pid(), kind, e.window(), std::move(path)));
    }
    return arr;
  }

  Attrs application() const {
    const Application& app = *at.app;
    Attrs a;
    a["AXRole"] = p::Value(std::string("AXApplication"));
    a["AXRoleDescription"] = p::Value(std::string("application"));
    a["AXTitle"] = p::Value(app.name);
    p::Array windows;
    for (const auto& w : app.windows) {
      if (window_is_shown(w)) windows.items.emplace_back(window_element(w));
    }
    // Copied before `windows` is moved away below; the menu bar joins the children but not
    // AXWindows.
    p::Array children = windows;
    children.items.emplace_back(make_element(e.pid(), ElementKind::MenuBar));
    a["AXWindows"] = p::Value(std::move(windows));
    a["AXChildren"] = p::Value(std::move(children));
    a["AXMenuBar"] = p::Value(make_element(e.pid(), ElementKind::MenuBar));
    const Window* focused = focused_window(app);
    const Window* main = main_window(app);
    // An empty optional keeps the name in the map: the attribute exists but has no value now,
    // which reads as kNoValue and not as kAttributeUnsupported.
    a["AXFocusedWindow"] = focused ? std::optional(p::Value(window_element(*focused))) : std::nullopt;
    a["AXMainWindow"] = main ? std::optional(p::Value(window_element(*main))) : std::nullopt;
    // Stays without a value unless the focused window has a shown node with the focus.
    a["AXFocusedUIElement"] = std::nullopt;
    if (focused != nullptr) {
      if (auto path = focused_path(app, focused->children, now)) {
        a["AXFocusedUIElement"] =
            p::Value(make_element(e.pid(), ElementKind::Node, focused->number, std::move(*path)));
      }
    }
    const Application* front = frontmost_app(scene, now);
    // Compares addresses, so frontmost_app has to run on the same scene that `at` points into.
    a["AXFrontmost"] = p::Value(front == &app);
    a["AXHidden"] = p::Value(false);
    // Both flags are placeholders here; attributes_of overwrites them with the values kept in
    // SimAccessibility.
    a["AXEnhancedUserInterface"] = p::Value(false);
    a["AXManualAccessibility"] = p::Value(false);
    return a;
  }

  Attrs menu_bar() const {
    Attrs a;
    a["AXRole"] = p::Value(std::string("AXMenuBar"));
    a["AXRoleDescription"] = p::Value(std::string("menu bar"));
    const Display& main = scene.displays.front();
    put_frame(a, p::Rect{main.frame.x, main.frame.y, main.frame.width, 24});
    p::Array items;
    for (std::uint32_t i = 0; i < at.app->menu_bar.size(); ++i) {
      // Menu items belong to the application and not to a window, so the window number is 0 and
      // the path is the one index into menu_bar.
      items.items.emplace_back(make_element(e.pid(), ElementKind::MenuItem, 0, {i}));
    }
    a["AXChildren"] = p::Value(std::move(items));
    a["AXParent"] = p::Value(make_element(e.pid(), ElementKind::Application));
    return a;
  }

  Attrs window() {
    const Window& w = *at.window;
    Attrs a;
    a["AXRole"] = p::Value(w.role);
    put_text(a, "AXSubrole", w.subrole);
    a["AXRoleDescription"] = p::Value(default_role_description(w.role));
    a["AXTitle"] = p::Value(w.title);
    p::Rect frame = w.frame;
    // Shifts this copy only; the stored frame stays put. Because just position reads draw a jitter
    // value, reading the title between two positions doesn't use one up.
    if (w.moves_between_reads && wants_frame) frame.x += d.next_jitter(w.number);
    put_frame(a, frame);
    a["AXModal"] = p::Value(w.modal);
    a["AXMain"] = p::Value(main_window(*at.app) == &w);
    a["AXFocused"] = p::Value(focused_window(*at.app) == &w);
    a["AXMinimized"] = p::Value(false);
    a["AXChildren"] = p::Value(node_children(w.children, ElementKind::Node, {}));
    a["AXParent"] = p::Value(make_element(e.pid(), ElementKind::Application));
    return a;
  }

  Attrs node() const {
    const Node& n = *at.node;
    Attrs a;
    a["AXRole"] = p::Value(n.role);
    put_text(a, "AXSubrole", n.subrole);
    a["AXRoleDescription"] =
        p::Value(n.role_description.empty() ? default_role_description(n.role) : n.role_description);
    put_text(a, "AXTitle", n.title);
    put_text(a, "AXDescription", n.description);
    put_text(a, "AXHelp", n.help);
    put_text(a, "AXPlaceholderValue", n.placeholder);
    put_text(a, "AXIdentifier", n.identifier);
    if (!n.url.empty()) a["AXURL"] = p::Value(p::Url{n.url});
    // An empty text field still has the value "", while an empty button has no AXValue at all.
    if (is_text_role(n.role) || !n.value.empty()) a["AXValue"] = p::Value(n.value);
    if (is_text_role(n.role)) {
      a["AXSelectedText"] = p::Value(n.all_selected ? n.value : std::string());
      // All of it when selected, else the caret after the last character.
      const auto chars = static_cast<std::int64_t>(
          std::ranges::count_if(n.value, [](unsigned char c) { return (c & 0xC0) != 0x80; }));
      // The count skips UTF-8 continuation bytes (10xxxxxx) and so gives characters, not bytes:
      // "né" has 3 bytes but chars = 2, which makes the range {0, 2} when selected and {2, 0} as a
      // caret.
      a["AXSelectedTextRange"] = p::Value(n.all_selected ? p::Range{0, chars} : p::Range{chars, 0});
    }
    a["AXEnabled"] = p::Value(n.enabled.value_or(true));
    a["AXFocused"] = p::Value(n.focused);
    const bool menu = e.kind() == ElementKind::MenuItem;
    if (n.frame) {
      const Display& main = scene.displays.front();
      // Menu item frames are relative to the first display, other frames to their window: on a
      // display at x = 100, an item at x = 40 reads as 140.
      put_frame(a, menu ? p::Rect{main.frame.x + n.frame->x, main.frame.y + n.frame->y,
                                  n.frame->width, n.frame->height}
                        : absolute_frame(*at.window, *n.frame));
    }
    if (menu) {
      a["AXChildren"] = p::Value(p::Array{});
      a["AXParent"] = p::Value(make_element(e.pid(), ElementKind::MenuBar));
    } else {
      p::Array children = node_children(n.children, ElementKind::Node, e.path());
      // Acts out an array with an empty entry. The real children move one place back in the array
      // but keep their paths.
      if (n.faults.null_child) children.items.insert(children.items.begin(), std::nullopt);
      a["AXChildren"] = p::Value(std::move(children));
      // A path of one index is a direct child of the window. A longer one drops its last index:
      // the parent of {0, 2, 1} is {0, 2}.
      if (e.path().size() == 1) {
        a["AXParent"] = p::Value(make_element(e.pid(), ElementKind::Window, e.window()));
      } else {
        std::vector<std::uint32_t> parent(e.path().begin(), e.path().end() - 1);
        a["AXParent"] = p::Value(make_element(e.pid(), ElementKind::Node, e.window(), std::move(parent)));
      }
      a["AXWindow"] = p::Value(make_element(e.pid(), ElementKind::Window, e.window()));
      a["AXTopLevelUIElement"] = a["AXWindow"];
    }
    // Runs last, so a configured attribute replaces a computed one of the same name.
    for (const auto& [name, v] : n.attributes.items()) {
      // {"child": i} refers to the node's i-th child (a scroll bar, say).
      if (v.is_object() && v.contains("child") && v["child"].is_number_unsigned() && !menu) {
        // On the node at {0, 2}, {"child": 1} becomes the element {0, 2, 1}. The index isn't
        // compared with the number of children here.
        auto path = e.path();
        path.push_back(v["child"].get<std::uint32_t>());
        a[name] = p::Value(make_element(e.pid(), ElementKind::Node, e.window(), std::move(path)));
      } else {
        a[name] = value_from_json(v);
      }
    }
    return a;
  }

  Attrs build() {
    switch (e.kind()) {
      case ElementKind::Application:
        return application();
      case ElementKind::MenuBar:
        return menu_bar();
      case ElementKind::Window:
        return window();
      case ElementKind::MenuItem:
      case ElementKind::Node:
        return node();
    }
    return {};
  }
};

// AXSize doesn't count, because jitter changes only a window's x.
bool mentions_frame(std::span<const std::string> names) {
  return std::any_of(names.begin(), names.end(),
                     [](const std::string& n) { return n == "AXFrame" || n == "AXPosition"; });
}

// Everything one call needs: the element located in the current state.
struct Call {
  // Shared ownership keeps the snapshot alive for as long as `at` points into it.
  std::shared_ptr<const Scene> scene;
  // Borrowed from the caller's element, so a Call must not outlive that.
  const SimElement* element = nullptr;
  Located at;
  p::AXError error = ax::kSuccess;
};

// Null for an element without a node, which therefore acts out no faults.
const NodeFaults* faults_of(const Call& c) { return c.at.node ? &c.at.node->faults : nullptr; }

}  // namespace

std::uint32_t SimAccessibility::timeout_ms(std::int32_t pid) {
  std::lock_guard guard(mutex_);
  const auto it = timeouts_.find(pid);
  // Unset and zero both mean the default of 6 seconds; a stored 1.5 gives 1500.
  const float seconds = it == timeouts_.end() || it->second <= 0 ? 6.0f : it->second;
  return static_cast<std::uint32_t>(seconds * 1000.0f);
}

namespace {

// The order of the checks decides which error wins: an element of another kind is an illegal
// argument even with accessibility turned off, and the permission can be read only once there is a
// scene. Callers must look at `error` before they use `at`.
Call begin_call(Desktop& d, SimAccessibility& self, const p::Element& element) {
  Call c;
  c.element = as_sim(element);
  if (c.element == nullptr) {
    c.error = ax::kIllegalArgument;
    return c;
  }
  c.scene = d.scene();
  if (!c.scene) {
    c.error = ax::kCannotComplete;
    return c;
  }
  if (!c.scene->permissions.accessibility) {
    c.error = ax::kAPIDisabled;
    return c;
  }
  c.at = locate(*c.scene, *c.element, unix_now_ms());
  c.error = c.at.error;
  if (c.error != ax::kSuccess) return c;
  // A slow element answers within the messaging time-out or not at all.
  if (const NodeFaults* f = faults_of(c); f != nullptr && f->slow_ms != 0) {
    const std::uint32_t limit = self.timeout_ms(c.element->pid());
    // Sleeps with mutex_ free, as timeout_ms has released it by now. With slow_ms = 2000 and a
    // limit of 1500 the call blocks for 1500 ms and fails; with slow_ms = 1000 it blocks for 1000
    // ms and succeeds.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(f->slow_ms, limit)));
    if (f->slow_ms > limit) c.error = ax::kCannotComplete;
  }
  return c;
}

Attrs attributes_of(Desktop& d, SimAccessibility& self, const Call& c, bool wants_frame) {
  AttrBuilder b{d, *c.scene, *c.element, c.at, unix_now_ms(), wants_frame};
  Attrs a = b.build();
  if (c.element->kind() == ElementKind::Application) {
    for (const char* flag : {"AXEnhancedUserInterface", "AXManualAccessibility"}) {
      // app_flag locks mutex_, so attributes_of must not be called while holding it.
      a[flag] = p::Value(self.app_flag(c.element->pid(), flag));
    }
  }
  return a;
}

p::SettableResult settable(Desktop& d, SimAccessibility& self, const Call& c,
                           std::string_view attribute) {
  // Built just to learn whether the attribute exists; passing false keeps this check from drawing
  // a jitter value.
  const Attrs attrs = attributes_of(d, self, c, false);
  if (!attrs.contains(std::string(attribute))) return {ax::kAttributeUnsupported, false};
  switch (c.element->kind()) {
    case ElementKind::Application:
      return {ax::kSuccess, attribute == "AXEnhancedUserInterface" || attribute == "AXManualAccessibility"};
    case ElementKind::Window:
      return {ax::kSuccess, attribute == "AXPosition" || attribute == "AXSize" || attribute == "AXMain"};
    case ElementKind::MenuBar:
      return {ax::kSuccess, false};
    case ElementKind::MenuItem:
    case ElementKind::Node:
      break;
  }
  const Node& n = *c.at.node;
  const bool listed = std::find(n.settable.begin(), n.settable.end(), attribute) != n.settable.end();
  // AXValue has no such exception: even a text field accepts it only when the node lists it.
  const bool text_entry = is_text_role(n.role) && (attribute == "AXFocused" || attribute == "AXSelectedText");
  return {ax::kSuccess, listed || text_entry};
}

}  // namespace

bool SimAccessibility::app_flag(std::int32_t pid, const std::string& name) {
  std::lock_guard guard(mutex_);
  const auto it = app_flags_.find({pid, name});
  // A flag that was never set reads as false.
  return it != app_flags_.end() && it->second;
}

std::optional<p::Element> SimAccessibility::create_application(std::int32_t pid) {
  // Only the sign of the pid is checked. Whether the scene has such an application is left to the
  // first call that locates the element.
  if (pid <= 0) return std::nullopt;
  return make_element(pid, ElementKind::Application);
}

p::CopyValueResult SimAccessibility::copy_attribute_value(const p::Element& element,
                                                          std::string_view attribute) {
  const Call c = begin_call(d_, *this, element);
  if (c.error != ax::kSuccess) return {c.error, std::nullopt};
  if (const NodeFaults* f = faults_of(c)) {
    // A configured error is answered before the attributes are built, so it hides the real value.
    if (const auto it = f->read_errors.find(std::string(attribute)); it != f->read_errors.end()) {
      return {it->second, std::nullopt};
    }
    if (attribute == "AXChildren" && f->children_incomplete) return {ax::kCannotComplete, std::nullopt};
  }
  const std::string name(attribute);
  const Attrs attrs = attributes_of(d_, *this, c, mentions_frame(std::span(&name, 1)));
  const auto it = attrs.find(name);
  // Three outcomes follow: the name isn't in the map, it is there without a value, or it has one.
  if (it == attrs.end()) return {ax::kAttributeUnsupported, std::nullopt};
  if (!it->second) return {ax::kNoValue, std::nullopt};
  return {ax::kSuccess, it->second};
}

p::CopyMultipleResult SimAccessibility::copy_multiple_attribute_values(
    const p::Element& element, std::span<const std::string> attributes) {
  const Call c = begin_call(d_, *this, element);
  if (c.error != ax::kSuccess) return {c.error, std::nullopt};
  // Stands in for an element without a node, so the fault checks below need no null test.
  const NodeFaults none;
  const NodeFaults& f = faults_of(c) ? *faults_of(c) : none;
  // These two faults concern the whole answer: an error, or success without an array.
  if (f.batch == "not_implemented") return {ax::kNotImplemented, std::nullopt};
  if (f.batch == "null_array") return {ax::kSuccess, std::nullopt};
  const Attrs attrs = attributes_of(d_, *this, c, mentions_frame(attributes));
  std::vector<std::optional<p::Value>> slots;
  for (const auto& name : attributes) {
    const bool null_slot = std::find(f.null_slots.begin(), f.null_slots.end(), name) != f.null_slots.end();
    const auto slot_error = f.slot_errors.find(name);
    const auto read_error = f.read_errors.find(name);
    const auto it = attrs.find(name);
    // The order of the branches is the precedence: null slot, slot error, read error, incomplete
    // children, then the real state. A bad attribute spoils only its own slot, and the call as a
    // whole still succeeds.
    if (null_slot) {
      slots.emplace_back(std::nullopt);
    } else if (slot_error != f.slot_errors.end()) {
      slots.emplace_back(p::AXErrorValue{slot_error->second});
    } else if (read_error != f.read_errors.end()) {
      slots.emplace_back(p::AXErrorValue{read_error->second});
    } else if (name == "AXChildren" && f.children_incomplete) {
      slots.emplace_back(p::AXErrorValue{ax::kCannotComplete});
    } else if (it == attrs.end()) {
      slots.emplace_back(p::AXErrorValue{ax::kAttributeUnsupported});
    } else if (!it->second) {
      // A missing value is CFNull here, where copy_attribute_value answers kNoValue; the empty
      // slot is kept for the null_slots fault.
      slots.emplace_back(p::CFNull{});
    } else {
      slots.emplace_back(*it->second);
    }
  }
  // Makes the count differ from the request in either case: 3 names give 2 slots, and 0 names give
  // 1.
  if (f.batch == "wrong_count") {
    if (slots.empty()) {
      slots.emplace_back(p::CFNull{});
    } else {
      slots.pop_back();
    }
  }
  return {ax::kSuccess, std::move(slots)};
}

p::CopyNamesResult SimAccessibility::copy_attribute_names(const p::Element& element) {
  const Call c = begin_call(d_, *this, element);
  if (c.error != ax::kSuccess) return {c.error, std::nullopt};
  std::vector<std::string> names;
  // The names come in the map's sorted order and include attributes that have no value at the
  // moment.
  for (const auto& [name, _] : attributes_of(d_, *this, c, false)) names.push_back(name);
  return {ax::kSuccess, std::move(names)};
}

p::SettableResult SimAccessibility::is_attribute_settable(const p::Element& element,
                                                          std::string_view attribute) {
  const Call c = begin_call(d_, *this, element);
  if (c.error != ax::kSuccess) return {c.error, false};
  return settable(d_, *this, c, attribute);
}

p::CopyNamesResult SimAccessibility::copy_action_names(const p::Element& element) {
  const Call c = begin_call(d_, *this, element);
  if (c.error != ax::kSuccess) return {c.error, std::nullopt};
  if (c.at.node != nullptr) return {ax::kSuccess, c.at.node->actions};
  if (c.element->kind() == ElementKind::Window) return {ax::kSuccess, std::vector<std::string>{"AXRaise"}};
  // Having no actions is a success with an empty list, not an error.
  return {ax::kSuccess, std::vector<std::string>{}};
}

p::PidResult SimAccessibility::get_pid(const p::Element& element) {
  // The pid comes from the element itself, so this works without a scene or the accessibility
  // permission and never waits for a slow element.
  const SimElement* e = as_sim(element);
  if (e == nullptr) return {ax::kIllegalArgument, 0};
  return {ax::kSuccess, e->pid()};
}

p::AXError SimAccessibility::set_messaging_timeout(const p::Element& element, float seconds) {
  const SimElement* e = as_sim(element);
  if (e == nullptr || seconds < 0) return ax::kIllegalArgument;
  std::lock_guard guard(mutex_);
  // Kept by pid, so a time-out set through one element applies to the entire application. Zero is
  // accepted and brings back the default.
  timeouts_[e->pid()] = seconds;
  return ax::kSuccess;
}

namespace {

void clear_focus(std::vector<Node>& nodes) {
  for (auto& n : nodes) {
    n.focused = false;
    // The selection goes with the focus, so a text node read afterwards has its caret at the end.
    n.all_selected = false;
    clear_focus(n.children);
  }
}

}  // namespace

// Moves keyboard focus to a node (and its window) in a scene being changed.
namespace {

// AXScroll<direction>ByPage as lines down and right: one page is one step of the bar.
std::optional<std::pair<int, int>> page_scroll(std::string_view action) {
  constexpr int kPage = kLinesPerStep;
  if (action == "AXScrollDownByPage") return std::pair{kPage, 0};
  if (action == "AXScrollUpByPage") return std::pair{-kPage, 0};
  if (action == "AXScrollRightByPage") return std::pair{0, kPage};
  if (action == "AXScrollLeftByPage") return std::pair{0, -kPage};
  // Tells perform_action that this isn't a page scroll, so it goes on to the actions that move the
  // focus.
  return std::nullopt;
}

}  // namespace

void focus_node(Application& app, Window& window, Node& node) {
  // Clears all windows of this application first, so that at most one of its nodes has the focus;
  // done after the next line, it would erase the new focus. Other applications keep theirs.
  for (auto& w : app.windows) clear_focus(w.children);
  node.focused = true;
  app.focused_window = window.number;
}

p::AXError SimAccessibility::perform_action(const p::Element& element, std::string_view action) {
  const Call c = begin_call(d_, *this, element);
  if (c.error != ax::kSuccess) return c.error;
  // A window has no action list of its own, so its one action is matched by name; a node accepts
  // just what it lists.
  const bool window_raise = c.element->kind() == ElementKind::Window && action == "AXRaise";
  const bool node_action = c.at.node != nullptr &&
                           std::find(c.at.node->actions.begin(), c.at.node->actions.end(), action) !=
                               c.at.node->actions.end();
  if (!window_raise && !node_action) return ax::kActionUnsupported;
  const SimElement& e = *c.element;
  // The checks above read a snapshot, but the change has to go into the scene the store hands in,
  // so the element is located again there.
  auto r = d_.store().update([&](Scene& s) -> std::expected<void, std::string> {
    LocatedMut m = locate_mut(s, e);
    if (m.app == nullptr || m.window == nullptr) return {};
    // No node means a window here, and only AXRaise got past the check above.
    if (m.node == nullptr) {
      m.app->focused_window = m.window->number;
    } else if (action == "AXIncrement" || action == "AXDecrement") {
      step_node(*m.node, action == "AXIncrement" ? 1 : -1);
    } else if (const auto scroll = page_scroll(action)) {
      scroll_area(*m.node, scroll->first, scroll->second);
    } else {
      focus_node(*m.app, *m.window, *m.node);
      if (action == "AXPress") press_node(*m.window, *m.node);
    }
    return {};
  });
  return r ? ax::kSuccess : ax::kCannotComplete;
}

p::AXError SimAccessibility::set_attribute_value(const p::Element& element, std::string_view attribute,
                                                 const p::Value& value) {
  const Call c = begin_call(d_, *this, element);
  if (c.error != ax::kSuccess) return c.error;
  // On the call already begun: a slow element answers once, not twice.
  const auto allowed = settable(d_, *this, c, attribute);
  if (allowed.error != ax::kSuccess) return allowed.error;
  if (!allowed.settable) return ax::kAttributeUnsupported;
  if (c.element->kind() == ElementKind::Application) {
    // settable lets only the two application flags through, so the name needs no further check.
    // They are stored in this object and don't reach the scene.
    const bool* b = value.get<bool>();
    if (b == nullptr) return ax::kIllegalArgument;
    std::lock_guard guard(mutex_);
    app_flags_[{c.element->pid(), std::string(attribute)}] = *b;
    return ax::kSuccess;
  }
  const SimElement& e = *c.element;
  const std::string name(attribute);
  // Some applications answer a set with success and keep their value (Chromium's date fields).
  const NodeFaults* f = faults_of(c);
  // Comes after the settable check, so a read-only attribute still fails, and before the type of
  // the value is looked at.
  if (f != nullptr && std::ranges::find(f->ignored_sets, name) != f->ignored_sets.end()) {
    return ax::kSuccess;
  }
  // Carries a refusal out of the lambda, which itself returns success for it; if the update fails,
  // kCannotComplete is answered instead.
  p::AXError result = ax::kSuccess;
  auto r = d_.store().update([&](Scene& s) -> std::expected<void, std::string> {
    LocatedMut m = locate_mut(s, e);
    if (m.app == nullptr || m.window == nullptr) {
      // The snapshot had the element, but it can't be placed in the scene now being changed, so
      // nothing is written.
      result = ax::kInvalidUIElement;
      return {};
    }
    if (m.node == nullptr) {  // a window
      // Name and type must both match: a Size sent to AXPosition passes this branch and the next
      // and ends as kIllegalArgument.
      if (const auto* pt = value.get<p::Point>(); pt && name == "AXPosition") {
        m.window->frame.x = pt->x;
        m.window->frame.y = pt->y;
      } else if (const auto* sz = value.get<p::Size>(); sz && name == "AXSize") {
        m.window->frame.width = sz->width;
        m.window->frame.height = sz->height;
      } else if (name != "AXMain") {
        result = ax::kIllegalArgument;
      }
      return {};
    }
    if (name == "AXFocused") {
      const bool* b = value.get<bool>();
      if (b == nullptr) {
        result = ax::kIllegalArgument;
      } else if (*b) {
        // True takes the focus from the application's other nodes and makes this window the
        // focused one; false clears this node alone.
        focus_node(*m.app, *m.window, *m.node);
      } else {
        m.node->focused = false;
      }
    } else if (const auto* text = value.get<std::string>(); text && name == "AXValue") {
      m.node->value = *text;
    } else if (const auto* number = value.get<p::Number>(); number && name == "AXValue") {
      // A node's value is a string, so a number is stored as text; visit first turns whichever
      // numeric type it holds into a double.
      std::visit([&](auto v) { m.node->value = number_text(static_cast<double>(v)); }, number->value);
    } else if (const auto* typed = value.get<std::string>(); typed && name == "AXSelectedText") {
      // Replaces the selection, or inserts at the end of the text (where the caret stays).
      m.node->value = m.node->all_selected ? *typed : m.node->value + *typed;
      // Nothing is selected afterwards: with "abc" fully selected, "x" leaves "x" and the caret
      // range {1, 0}; without a selection it leaves "abcx" and {4, 0}.
      m.node->all_selected = false;
    } else {
      // Reached by a value of the wrong type, or by an attribute that the node lists as settable
      // but no branch here writes; the node stays as it was.
      result = ax::kIllegalArgument;
    }
    return {};
  });
  return r ? result : ax::kCannotComplete;
}

}  // namespace sim
