/*
 * Turns element references into places in a scene. A reference holds only a pid, a kind, a window
 * number and child indexes, so it has to be looked up afresh in each scene it is used with. For
 * readers the lookup honours the clock and gives an error code when the application is down or
 * something on the way is hidden; for writers it checks existence only and leaves null pointers
 * where the search stopped.
 */
#include "elements.h"

#include "cua/platform/accessibility.h"

namespace sim {
namespace ax = cua::platform::ax;

bool SimElement::same_element(const cua::platform::ElementRef& other) const {
  const auto* o = dynamic_cast<const SimElement*>(&other);
  return o != nullptr && o->pid_ == pid_ && o->kind_ == kind_ && o->window_ == window_ &&
         o->path_ == path_;
}

std::size_t SimElement::element_hash() const {
  // Mixes the same four fields that same_element compares, so equal references get equal hashes.
  std::size_t h = std::hash<std::int32_t>()(pid_) * 31 + static_cast<std::size_t>(kind_);
  h = h * 1000003 + window_;
  for (auto i : path_) h = h * 131 + i;
  return h;
}

cua::platform::Element make_element(std::int32_t pid, ElementKind kind, std::uint32_t window,
                                    std::vector<std::uint32_t> path) {
  return cua::platform::Element(std::make_shared<SimElement>(pid, kind, window, std::move(path)));
}

const SimElement* as_sim(const cua::platform::Element& e) {
  return dynamic_cast<const SimElement*>(e.ref());
}

Located locate(const Scene& scene, const SimElement& e, std::int64_t now_ms) {
  Located out;
  const Application* app = find_app_by_pid(scene, e.pid());
  if (app == nullptr || !app_is_up(*app, now_ms)) {
    out.error = ax::kCannotComplete;
    return out;
  }
  out.app = app;
  switch (e.kind()) {
    case ElementKind::Application:
      return out;
    case ElementKind::MenuBar:
      return out;
    case ElementKind::MenuItem:
      // A menu item takes exactly one index into the menu bar; an empty or longer path is as
      // invalid as an index past the end.
      if (e.path().size() != 1 || e.path()[0] >= app->menu_bar.size()) {
        out.error = ax::kInvalidUIElement;
      } else {
        out.node = &app->menu_bar[e.path()[0]];
      }
      return out;
    case ElementKind::Window:
    case ElementKind::Node:
      break;
  }
  for (const auto& w : app->windows) {
    if (w.number == e.window() && window_is_shown(w)) out.window = &w;
  }
  if (out.window == nullptr) {
    out.error = ax::kInvalidUIElement;
    return out;
  }
  const std::vector<Node>* level = &out.window->children;
  for (auto index : e.path()) {
    // The bounds test has to come before the node is read. A hidden ancestor makes everything
    // below it unreachable: for path {2, 0}, child 2 must be shown before its child 0 is looked
    // at.
    if (index >= level->size() || !node_is_shown(*app, (*level)[index], now_ms)) {
      out.error = ax::kInvalidUIElement;
      out.node = nullptr;
      return out;
    }
    out.node = &(*level)[index];
    level = &out.node->children;
  }
  return out;
}

LocatedMut locate_mut(Scene& scene, const SimElement& e) {
  LocatedMut out;
  out.app = find_app_by_pid(scene, e.pid());
  if (out.app == nullptr) return out;
  if (e.kind() == ElementKind::MenuItem) {
    if (e.path().size() == 1 && e.path()[0] < out.app->menu_bar.size()) {
      out.node = &out.app->menu_bar[e.path()[0]];
    }
    return out;
  }
  for (auto& w : out.app->windows) {
    if (w.number == e.window()) out.window = &w;
  }
  if (out.window == nullptr) return out;
  std::vector<Node>* level = &out.window->children;
  for (auto index : e.path()) {
    // A path that breaks off drops the node reached so far, so the caller does not change an
    // ancestor in its place.
    if (index >= level->size()) return LocatedMut{out.app, out.window, nullptr};
    out.node = &(*level)[index];
    level = &out.node->children;
  }
  return out;
}

}  // namespace sim
