// The window list and window images.
#include <algorithm>
#include <cmath>

#include "facilities.h"
#include "render.h"

namespace sim {
namespace {

// Keys listed for a window stay unset in its record, so the scene can present windows that lack,
// for example, bounds or an owner pid.
bool omitted(const Window& w, const char* key) {
  return std::find(w.omit_keys.begin(), w.omit_keys.end(), key) != w.omit_keys.end();
}

// The application must have a pid, since it is dereferenced without a check unless "owner_pid" is
// omitted.
p::WindowRecord record_of(const Application& app, const Window& w, bool names_visible) {
  p::WindowRecord r;
  if (!omitted(w, "owner_pid")) r.owner_pid = static_cast<double>(*app.pid);
  if (!omitted(w, "layer")) r.layer = static_cast<double>(w.layer);
  if (!omitted(w, "number")) r.number = static_cast<double>(w.number);
  if (!omitted(w, "bounds")) {
    r.bounds = p::WindowBounds{w.frame.x, w.frame.y, w.frame.width, w.frame.height};
  }
  r.owner_name = app.name;
  // Without screen recording permission the window server hides window titles.
  if (names_visible) r.name = w.title;
  r.on_screen = w.on_screen;
  return r;
}

// The menu bar belongs to the window server itself.
p::WindowRecord menu_bar_record(const Scene& scene) {
  // Needs at least one display; the first one counts as the main display and gives the bar its
  // position and width.
  const Display& main = scene.displays.front();
  p::WindowRecord r;
  r.owner_pid = 1;
  r.layer = 24;
  r.number = 1;
  r.bounds = p::WindowBounds{main.frame.x, main.frame.y, main.frame.width, 24.0};
  r.owner_name = "Window Server";
  r.name = "Menubar";
  r.on_screen = true;
  return r;
}

}  // namespace

// Returns nullopt when there is no scene, while an empty list is a real answer: it is what a
// single-window query gives for an unknown number.
std::optional<std::vector<p::WindowRecord>> SimWindowServer::copy_window_info(
    std::uint32_t list_option, std::uint32_t relative_window) {
  const auto scene = d_.scene();
  if (!scene) return std::nullopt;
  const bool names = scene->permissions.screen_recording;
  std::vector<p::WindowRecord> out;
  // The single-window option is recognised only when it is the whole option value, whereas
  // on-screen-only is tested as a bit and may be combined with others.
  if (list_option != p::window_list::kOptionIncludingWindow) out.push_back(menu_bar_record(*scene));
  for (const auto& placed : windows_front_to_back(*scene, unix_now_ms())) {
    const Window& w = *placed.window;
    if ((list_option & p::window_list::kOptionOnScreenOnly) != 0 && !w.on_screen) continue;
    if (list_option == p::window_list::kOptionIncludingWindow && w.number != relative_window) continue;
    out.push_back(record_of(*placed.app, w, names));
  }
  return out;
}

std::optional<p::Image> SimWindowServer::create_image(const p::Rect& bounds, std::uint32_t list_option,
                                                      std::uint32_t window_id,
                                                      std::uint32_t image_option) {
  const auto scene = d_.scene();
  if (!scene || !scene->permissions.screen_recording) return std::nullopt;
  // The negated comparisons also reject NaN sizes, which a test for width <= 0 would let through.
  if (!(bounds.width > 0) || !(bounds.height > 0) || !std::isfinite(bounds.x) || !std::isfinite(bounds.y)) {
    return std::nullopt;
  }
  // One timestamp serves both the lookup and the drawing, so a window found below is judged at the
  // same moment when it is rendered.
  const auto now = unix_now_ms();
  AreaFilter filter;
  if (list_option == p::window_list::kOptionIncludingWindow) {
    bool found = false;
    for (const auto& placed : windows_front_to_back(*scene, now)) found |= placed.window->number == window_id;
    // An unknown window number fails here instead of producing an image without the requested
    // window.
    if (!found) return std::nullopt;
    filter.window = window_id;
  }
  // Nominal resolution means one pixel per point: a 200x100 area is drawn at 200x100, but at
  // 400x200 on a display of scale 2.
  const double scale = (image_option & p::window_image::kNominalResolution) != 0
                           ? 1.0
                           : display_for(*scene, bounds).scale;
  // Must come before render_area, which is called only for areas that fit a canvas at this scale.
  if (!fits_canvas(bounds, scale)) return std::nullopt;
  Canvas c = render_area(*scene, bounds, scale, now, filter);
  return p::Image{c.width, c.height, c.bytes_per_row, std::move(c.bgra)};
}

}  // namespace sim
