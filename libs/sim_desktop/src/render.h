// Window pixels drawn from the accessibility tree: element frames, borders and
// labels in a small built-in font, at a given scale (pixels per point).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "scene.h"

namespace sim {

struct Canvas {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bytes_per_row = 0;  // rows are padded, as window-server images are
  std::vector<std::uint8_t> bgra;

  Canvas(std::uint32_t w, std::uint32_t h);
  void fill(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1, std::uint32_t rgb);
  [[nodiscard]] std::uint32_t rgb_at(std::uint32_t x, std::uint32_t y) const;
  // Tightly packed RGBA rows, for the PNG encoder.
  [[nodiscard]] std::vector<std::uint8_t> rgba() const;
};

// Colours the renderer uses, so that tests can find what it drew.
namespace colors {
inline constexpr std::uint32_t kDesktop = 0x2f4f6f;
inline constexpr std::uint32_t kWindow = 0xececec;
inline constexpr std::uint32_t kTitleBar = 0xd0d0d0;
inline constexpr std::uint32_t kBorder = 0x404040;
inline constexpr std::uint32_t kText = 0x101010;
inline constexpr std::uint32_t kTextBackground = 0xffffff;
inline constexpr std::uint32_t kControl = 0xc8dcf8;
inline constexpr std::uint32_t kFocus = 0x2a6fdb;
}  // namespace colors

// Largest picture side the renderer makes, in pixels.
inline constexpr double kMaxCanvasSide = 16384;
// Whether an area of points at `scale` fits a canvas.
bool fits_canvas(const Rect& area, double scale);

// One window, alone, at `scale`.
Canvas render_window(const Application& app, const Window& window, double scale,
                     std::int64_t now_ms);
// Which windows an area shows: all on-screen ones over the desktop, or only an
// app's (or one window) over an empty background.
struct AreaFilter {
  std::optional<std::int32_t> pid;
  std::optional<std::uint32_t> window;
};
Canvas render_area(const Scene& scene, const Rect& area, double scale, std::int64_t now_ms,
                   const AreaFilter& filter = {});

}  // namespace sim
