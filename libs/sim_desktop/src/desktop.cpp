/*
 * Loads the current scene and derives from it which applications are up, which windows and nodes
 * show, and how rectangles relate. The free functions keep no state and take the time as an
 * argument, so one scene and one timestamp give consistent answers across calls. Window order and
 * the frontmost application both build on app_is_up. Returned pointers and references point into
 * the scene, so the caller must keep it alive while using them.
 */
#include "desktop.h"

#include <algorithm>
#include <string_view>

#include "cua/events.h"

namespace sim {

std::shared_ptr<const Scene> Desktop::scene() {
  // Loaded before the lock is taken; the mutex covers only the last error and the jitter map.
  auto s = store_.load();
  std::lock_guard guard(mutex_);
  if (s) {
    // Cleared on success, so the same failure is reported again if it returns after a recovery.
    last_error_.clear();
    return *s;
  }
  if (s.error() != last_error_) {
    last_error_ = s.error();
    cua::events::emit("brisq_cua::sim_desktop", cua::events::Level::Warn,
                      "simulated desktop state unavailable", {{"error", s.error()}});
  }
  return nullptr;
}

double Desktop::next_jitter(std::uint32_t window_number) {
  std::lock_guard guard(mutex_);
  // A window's first read inserts 0 and returns 1, the next returns 2, and so on for the life of
  // this object.
  return jitter_[window_number] += 1.0;
}

bool app_is_up(const Application& app, std::int64_t now_ms) {
  if (!app.running || !app.pid) return false;
  // Launched at 1000 with a delay of 500, an application is up from 1500 on. Without a launch time
  // the delay is ignored.
  if (app.launch_delay_ms != 0 && app.launched_at_ms &&
      now_ms < *app.launched_at_ms + app.launch_delay_ms) {
    return false;
  }
  return true;
}

bool window_is_shown(const Window& w) { return !w.hidden_until_reopen; }

bool node_is_shown(const Application& app, const Node& n, std::int64_t now_ms) {
  if (!n.shown_for_ms) return true;
  // The display time starts when the launch delay ends: launched at 1000, delay 500 and shown for
  // 2000 means hidden from 3500 on. Without a launch time such a node is not shown.
  return app.launched_at_ms && now_ms < *app.launched_at_ms + app.launch_delay_ms + *n.shown_for_ms;
}

bool node_is_secure(const Node& n) {
  constexpr std::string_view kSecure = "AXSecureTextField";
  return n.role == kSecure || n.subrole == kSecure;
}

const Application* frontmost_app(const Scene& scene, std::int64_t now_ms) {
  if (!scene.frontmost) return nullptr;
  const Application* a = find_app(scene, *scene.frontmost);
  return a != nullptr && app_is_up(*a, now_ms) ? a : nullptr;
}

std::vector<PlacedWindow> windows_front_to_back(const Scene& scene, std::int64_t now_ms) {
  std::vector<PlacedWindow> out;
  const Application* front = frontmost_app(scene, now_ms);
  auto add = [&](const Application& a) {
    if (!app_is_up(a, now_ms)) return;
    for (const auto& w : a.windows) {
      if (window_is_shown(w)) out.push_back({&a, &w});
    }
  };
  if (front != nullptr) add(*front);
  for (const auto& a : scene.applications) {
    // Compared by address, so the front application, already added, is not listed twice.
    if (&a != front) add(a);
  }
  return out;
}

const Window* focused_window(const Application& app) {
  if (app.focused_window) {
    for (const auto& w : app.windows) {
      if (w.number == *app.focused_window && window_is_shown(w)) return &w;
    }
  }
  for (const auto& w : app.windows) {
    if (window_is_shown(w)) return &w;
  }
  return nullptr;
}

const Window* main_window(const Application& app) {
  for (const auto& w : app.windows) {
    if (window_is_shown(w) && !w.modal) return &w;
  }
  return nullptr;
}

Rect intersect(const Rect& a, const Rect& b) {
  const double x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const double x1 = std::min(a.x + a.width, b.x + b.width);
  const double y1 = std::min(a.y + a.height, b.y + b.height);
  // Rectangles that only touch along an edge have no overlap and give the zero rectangle, whose
  // area display_for counts as nothing.
  if (x1 <= x0 || y1 <= y0) return Rect{};
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

const Display& display_for(const Scene& scene, const Rect& r) {
  // The scene must have at least one display, as front on an empty vector is undefined. The strict
  // comparison below leaves a tie with the earlier display.
  const Display* best = &scene.displays.front();
  double best_area = 0;
  for (const auto& d : scene.displays) {
    const Rect i = intersect(d.frame, r);
    const double area = i.width * i.height;
    if (area > best_area) {
      best_area = area;
      best = &d;
    }
  }
  return *best;
}

Rect absolute_frame(const Window& w, const Rect& relative) {
  return Rect{w.frame.x + relative.x, w.frame.y + relative.y, relative.width, relative.height};
}

bool contains(const Rect& r, double x, double y) {
  // The right and bottom edges are excluded, so a point on the border of two adjoining rectangles
  // belongs to just one of them.
  return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
}

}  // namespace sim
