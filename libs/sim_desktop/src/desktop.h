// What the scene means at this moment: which apps run, which windows and
// elements show, where they are. Shared by every facility of the backend.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "scene.h"
#include "state.h"

namespace sim {

class Desktop : public std::enable_shared_from_this<Desktop> {
 public:
  explicit Desktop(std::string state_dir) : store_(std::move(state_dir)) {}

  StateStore& store() { return store_; }
  // The current state, or nullptr when it cannot be read (reported once per change).
  std::shared_ptr<const Scene> scene();

  // Per-process offset of a window that moves on every frame read.
  double next_jitter(std::uint32_t window_number);

 private:
  StateStore store_;
  std::mutex mutex_;
  std::string last_error_;
  std::map<std::uint32_t, double> jitter_;
};

// An app counts as running once its process exists and its launch delay passed.
bool app_is_up(const Application& app, std::int64_t now_ms);
bool window_is_shown(const Window& w);
bool node_is_shown(const Application& app, const Node& n, std::int64_t now_ms);
// A password field: macOS presents one either by its role or, on an AXTextField, by its subrole.
bool node_is_secure(const Node& n);

// Windows of running apps, front to back: the frontmost app's first.
struct PlacedWindow {
  const Application* app;
  const Window* window;
};
std::vector<PlacedWindow> windows_front_to_back(const Scene& scene, std::int64_t now_ms);

const Application* frontmost_app(const Scene& scene, std::int64_t now_ms);

// The app's focused window: its chosen one when shown, else its first shown one.
const Window* focused_window(const Application& app);
// The first shown window that is not modal.
const Window* main_window(const Application& app);

// The display that holds most of a rectangle (the first display when none does).
const Display& display_for(const Scene& scene, const Rect& r);

Rect absolute_frame(const Window& w, const Rect& relative);
bool contains(const Rect& r, double x, double y);
Rect intersect(const Rect& a, const Rect& b);

}  // namespace sim
