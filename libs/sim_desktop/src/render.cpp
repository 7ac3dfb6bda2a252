/*
 * Draws simulated windows into a BGRA pixel buffer, either one window on a canvas of its own or
 * the windows of an area stacked back to front. Both ways meet in paint_window, which lays down
 * background, title bar and border and then walks the node tree. Positions stay in global points
 * until a Mapping turns them into canvas pixels, and Canvas::fill clips what falls outside. The
 * time passed in decides which nodes are shown, so a picture holds for that moment.
 */
#include "render.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string_view>

#include "desktop.h"
#include "font.h"

namespace sim {

Canvas::Canvas(std::uint32_t w, std::uint32_t h)
    : width(std::max(w, 1u)), height(std::max(h, 1u)) {
  // Rounds the row up to a multiple of 64 bytes: a width of 100 needs 400 and gets 448. Rows must
  // therefore be stepped by bytes_per_row, not by width * 4.
  bytes_per_row = (width * 4 + 63) / 64 * 64;
  // All zero means transparent as well as black; fill sets alpha to 0xff, so untouched pixels can
  // be told apart.
  bgra.assign(static_cast<std::size_t>(bytes_per_row) * height, 0);
}

void Canvas::fill(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1,
                  std::uint32_t rgb) {
  // Clamping both ends lets callers pass rectangles that lie partly or wholly outside; those, and
  // reversed ones, shrink to fewer pixels or none.
  x0 = std::clamp<std::int64_t>(x0, 0, width);
  x1 = std::clamp<std::int64_t>(x1, 0, width);
  y0 = std::clamp<std::int64_t>(y0, 0, height);
  y1 = std::clamp<std::int64_t>(y1, 0, height);
  for (std::int64_t y = y0; y < y1; ++y) {
    std::uint8_t* row = bgra.data() + static_cast<std::size_t>(y) * bytes_per_row;
    for (std::int64_t x = x0; x < x1; ++x) {
      std::uint8_t* p = row + x * 4;
      p[0] = static_cast<std::uint8_t>(rgb & 0xff);
      p[1] = static_cast<std::uint8_t>((rgb >> 8) & 0xff);
      p[2] = static_cast<std::uint8_t>((rgb >> 16) & 0xff);
      p[3] = 0xff;
    }
  }
}

// x and y must lie inside the canvas. Alpha is left out, so an untouched pixel reads the same as a
// black one.
std::uint32_t Canvas::rgb_at(std::uint32_t x, std::uint32_t y) const {
  const std::uint8_t* p = bgra.data() + static_cast<std::size_t>(y) * bytes_per_row + x * 4;
  return (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[1]) << 8) | p[0];
}

std::vector<std::uint8_t> Canvas::rgba() const {
  // The result is packed without row padding, so its rows are width * 4 bytes apart, unlike those
  // of the source; red and blue change places on the way.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* src = bgra.data() + static_cast<std::size_t>(y) * bytes_per_row;
    std::uint8_t* dst = out.data() + static_cast<std::size_t>(y) * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      dst[x * 4 + 0] = src[x * 4 + 2];
      dst[x * 4 + 1] = src[x * 4 + 1];
      dst[x * 4 + 2] = src[x * 4 + 0];
      dst[x * 4 + 3] = src[x * 4 + 3];
    }
  }
  return out;
}

namespace {

constexpr double kTitleBarHeight = 28.0;

// Maps global points to canvas pixels.
struct Mapping {
  Rect area;
  double scale;
  [[nodiscard]] std::int64_t px(double x) const { return std::llround((x - area.x) * scale); }
  [[nodiscard]] std::int64_t py(double y) const { return std::llround((y - area.y) * scale); }
};

void fill_rect(Canvas& c, const Mapping& m, const Rect& r, std::uint32_t rgb) {
  // Both edges are mapped, not one edge and a width, so neighbours meet without a gap. At scale
  // 1.5 from origin 0, a rectangle from 1 to 3 covers pixels 2 to 5, and one that starts at 3
  // begins at pixel 5.
  c.fill(m.px(r.x), m.py(r.y), m.px(r.x + r.width), m.py(r.y + r.height), rgb);
}

// The border lies inside the rectangle and is t pixels thick, so it does not spill onto
// neighbours.
void frame_rect(Canvas& c, const Mapping& m, const Rect& r, std::uint32_t rgb, std::int64_t t) {
  const auto x0 = m.px(r.x), y0 = m.py(r.y), x1 = m.px(r.x + r.width), y1 = m.py(r.y + r.height);
  c.fill(x0, y0, x1, y0 + t, rgb);
  c.fill(x0, y1 - t, x1, y1, rgb);
  c.fill(x0, y0, x0 + t, y1, rgb);
  c.fill(x1 - t, y0, x1, y1, rgb);
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The character that starts at text[i], with i moved past it; nothing for a
// stray continuation byte. A broken or overlong sequence is U+FFFD, which the
// font draws as '?'.
std::optional<char32_t> next_character(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i++]);
  if (lead < 0x80) return lead;
  if (is_continuation(lead)) return std::nullopt;
  constexpr char32_t kReplacement = U'\uFFFD';
  constexpr std::array<char32_t, 4> kSmallest = {0, 0x80, 0x800, 0x10000};
  const int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
  // Keeps the payload bits of the lead byte. For the bullet E2 80 A2, more is 2 and the mask 0x0F
  // leaves 2; the two rounds below make it 0x80 and then 0x2022.
  char32_t c = lead & (0x3F >> more);
  for (int k = 0; k < more; ++k) {
    // The byte that broke the sequence is not consumed, so it is read next as a character of its
    // own.
    if (i >= text.size() || !is_continuation(static_cast<unsigned char>(text[i]))) return kReplacement;
    c = (c << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
  }
  // A value that would have fitted a shorter form is overlong: C0 80 decodes to 0, which is below
  // 0x80.
  return c < kSmallest[more] ? kReplacement : c;
}

std::size_t character_count(std::string_view text) {
  // Each character has one byte that is not a continuation, so counting those counts characters:
  // "é" is two bytes and one character.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char ch) { return !is_continuation(static_cast<unsigned char>(ch)); }));
}

// Draws one line of text clipped to `clip` (pixels); each font dot is `dot` pixels.
void draw_text(Canvas& c, std::int64_t x, std::int64_t y, std::string_view text, std::int64_t dot,
               std::int64_t clip_x1, std::int64_t clip_y1) {
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = next_character(text, i);
    if (!ch) continue;
    if (*ch == U'\n') break;
    // A character that would cross the right edge ends the line and is not cut in half. At the
    // bottom, single dots are left out instead.
    if (x + 5 * dot > clip_x1) break;
    const auto& g = glyph(*ch);
    for (int col = 0; col < 5; ++col) {
      for (int row = 0; row < 7; ++row) {
        if ((g[col] >> row) & 1) {
          const std::int64_t px = x + col * dot, py = y + row * dot;
          if (py + dot <= clip_y1) c.fill(px, py, px + dot, py + dot, colors::kText);
        }
      }
    }
    // Five columns of dots and one blank column between characters.
    x += 6 * dot;
  }
}

std::uint32_t background_for(const std::string& role) {
  if (role == "AXTextArea" || role == "AXTextField" || role == "AXSearchField" ||
      role == "AXSecureTextField" || role == "AXWebArea") {
    return colors::kTextBackground;
  }
  if (role == "AXButton" || role == "AXPopUpButton" || role == "AXCheckBox" ||
      role == "AXRadioButton" || role == "AXRow" || role == "AXLink" || role == "AXBusyIndicator") {
    return colors::kControl;
  }
  // Zero stands for no background, and paint then leaves what is underneath visible.
  return 0;
}

std::string bullets(std::size_t count) {
  constexpr std::string_view kBulletUtf8 = "\xE2\x80\xA2";
  std::string out;
  out.reserve(count * kBulletUtf8.size());
  for (std::size_t i = 0; i < count; ++i) out += kBulletUtf8;
  return out;
}

// A password field shows one bullet per character of its value, never the value.
std::string label_for(const Node& n) {
  // An empty password field falls through to its title, description or placeholder, which are
  // shown as they are.
  if (node_is_secure(n) && !n.value.empty()) return bullets(character_count(n.value));
  for (const std::string* s : {&n.value, &n.title, &n.description, &n.placeholder}) {
    if (!s->empty()) return *s;
  }
  return {};
}

struct NodePainter {
  Canvas& canvas;
  const Mapping& m;
  const Application& app;
  const Window& window;
  std::int64_t now_ms;

  void paint(const Node& n) {
    // Returning here leaves out the whole subtree, so children of a hidden node are not drawn
    // either.
    if (!node_is_shown(app, n, now_ms)) return;
    // A node without a frame draws nothing itself, yet its children are still visited. They come
    // after their parent and so lie on top of it.
    if (n.frame) {
      const Rect r = absolute_frame(window, *n.frame);
      if (const auto bg = background_for(n.role); bg != 0) fill_rect(canvas, m, r, bg);
      const auto t = std::max<std::int64_t>(1, std::llround(m.scale));
      frame_rect(canvas, m, r, n.focused ? colors::kFocus : colors::kBorder, t);
      paint_label(n, r, t);
    }
    for (const auto& c : n.children) paint(c);
  }

  void paint_label(const Node& n, const Rect& r, std::int64_t t) {
    const std::string label = label_for(n);
    if (label.empty()) return;
    // Font dots grow with the scale but stay whole pixels: scale 1 gives 2 and scale 2 gives 3,
    // which makes characters 14 and 21 pixels high.
    const std::int64_t dot = std::max<std::int64_t>(1, std::llround(m.scale * 1.5));
    std::int64_t y = m.py(r.y) + 2 * t;
    std::size_t start = 0;
    // One drawn line per text line, while they fit.
    while (start <= label.size() && y + 7 * dot <= m.py(r.y + r.height)) {
      const auto end = label.find('\n', start);
      draw_text(canvas, m.px(r.x) + 3 * t, y, label.substr(start, end - start), dot,
                m.px(r.x + r.width) - t, m.py(r.y + r.height) - t);
      // The last line has no newline after it; stopping here also keeps start from wrapping round
      // past npos.
      if (end == std::string::npos) break;
      start = end + 1;
      // Seven rows of dots and two blank ones make up a line.
      y += 9 * dot;
    }
  }
};

void paint_window(Canvas& c, const Mapping& m, const Application& app, const Window& w,
                  std::int64_t now_ms) {
  fill_rect(c, m, w.frame, colors::kWindow);
  // A window lower than the title bar gets a bar cut to its own height.
  const Rect title_bar{w.frame.x, w.frame.y, w.frame.width, std::min(kTitleBarHeight, w.frame.height)};
  if (w.role == "AXWindow") {
    fill_rect(c, m, title_bar, colors::kTitleBar);
    const std::int64_t dot = std::max<std::int64_t>(1, std::llround(m.scale * 1.5));
    draw_text(c, m.px(w.frame.x) + 8 * dot, m.py(w.frame.y) + 3 * dot, w.title, dot,
              m.px(w.frame.x + w.frame.width), m.py(w.frame.y + title_bar.height));
  }
  // Drawn after the title bar so that the bar does not cover it; nodes come later and may.
  frame_rect(c, m, w.frame, colors::kBorder, std::max<std::int64_t>(1, std::llround(m.scale)));
  NodePainter painter{c, m, app, w, now_ms};
  for (const auto& n : w.children) painter.paint(n);
}

std::uint32_t pixels(double points, double scale) {
  // The small allowance keeps rounding noise from adding a pixel: 200.0000000001 stays 200, while
  // 200.2 becomes 201. The result is at least 1.
  return static_cast<std::uint32_t>(std::max(1.0, std::ceil(points * scale - 1e-9)));
}

}  // namespace

// Ask this before rendering, because the size is later cast to 32 bits, which is undefined for
// values out of range. Infinite and NaN sizes give false.
bool fits_canvas(const Rect& area, double scale) {
  return std::isfinite(area.width * scale) && std::isfinite(area.height * scale) &&
         area.width * scale <= kMaxCanvasSide && area.height * scale <= kMaxCanvasSide;
}

Canvas render_window(const Application& app, const Window& window, double scale,
                     std::int64_t now_ms) {
  Canvas c(pixels(window.frame.width, scale), pixels(window.frame.height, scale));
  paint_window(c, Mapping{window.frame, scale}, app, window, now_ms);
  return c;
}

Canvas render_area(const Scene& scene, const Rect& area, double scale, std::int64_t now_ms,
                   const AreaFilter& filter) {
  Canvas c(pixels(area.width, scale), pixels(area.height, scale));
  const Mapping m{area, scale};
  // With a filter the desktop colour is left out, so all that the chosen windows do not cover
  // stays transparent.
  if (!filter.pid && !filter.window) c.fill(0, 0, c.width, c.height, colors::kDesktop);
  auto windows = windows_front_to_back(scene, now_ms);
  // The list runs front to back, so it is walked in reverse and nearer windows paint over farther
  // ones.
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    if (filter.window) {
      // A window asked for by number is drawn even when it is off screen; without that filter,
      // windows off screen are skipped.
      if (it->window->number != *filter.window) continue;
    } else if (!it->window->on_screen) {
      continue;
    }
    if (filter.pid && it->app->pid != filter.pid) continue;
    if (intersect(it->window->frame, area).width <= 0) continue;
    paint_window(c, m, *it->app, *it->window, now_ms);
  }
  return c;
}

}  // namespace sim
