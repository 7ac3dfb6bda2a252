// A deterministic, UI-like screenshot for the image benchmarks: a photo-like wallpaper
// (colour gradients, soft blobs, sensor-like noise), a menu bar, a dark code editor with
// coloured monospace text, a light document window with headings, paragraphs, a table,
// buttons and an embedded photo, soft window shadows and a dock of gradient icons.
// Drawn at a logical size times a scale factor (2 for a Retina capture), opaque RGBA.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace bench_ui {

// Paints a synthetic desktop picture into an RGBA buffer with plain pixel loops. render() works
// back to front, from wallpaper and menu bar over the editor and document windows to the dock, and
// later shapes overwrite earlier ones, so the order of calls decides what is visible. The drawing
// helpers clip to the canvas, so shapes may hang over its edges. Words, numbers and icon colours
// share one generator in render(), so an added or removed draw changes the random choices after
// it; photo() seeds a generator of its own.
struct Canvas {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;

  // Widening w first keeps the product out of 32-bit arithmetic. The fill of 255 also sets alpha,
  // which the drawing methods leave alone, so the image stays opaque.
  Canvas(std::uint32_t w, std::uint32_t h) : width(w), height(h), rgba(std::size_t{w} * h * 4, 255) {}

  // No bounds check: x and y must already lie inside the canvas, as put() and shadow() ensure
  // before calling.
  std::uint8_t* at(std::uint32_t x, std::uint32_t y) { return rgba.data() + (std::size_t{y} * width + x) * 4; }

  void put(int x, int y, const std::uint8_t (&c)[3]) {
    if (x < 0 || y < 0 || x >= static_cast<int>(width) || y >= static_cast<int>(height)) return;
    std::uint8_t* p = at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
    p[0] = c[0];
    p[1] = c[1];
    p[2] = c[2];
  }

  // Covers x0 to x1 - 1 and y0 to y1 - 1, so rectangles that share an edge value neither overlap
  // nor leave a gap; an empty or reversed range draws nothing.
  void rect(int x0, int y0, int x1, int y1, const std::uint8_t (&c)[3], int radius = 0) {
    for (int y = std::max(y0, 0); y < std::min(y1, static_cast<int>(height)); ++y) {
      for (int x = std::max(x0, 0); x < std::min(x1, static_cast<int>(width)); ++x) {
        if (radius > 0) {
          // The pixel is compared with the nearest corner centre; away from the corners that is
          // the pixel itself, at distance 0. For a 20 x 20 box at 0 with radius 6, pixel (0, 0)
          // has centre (6, 6) and 72 > 36 leaves it out, while (0, 6) gives 36 and is drawn.
          const int cx = x < x0 + radius ? x0 + radius : (x >= x1 - radius ? x1 - radius - 1 : x);
          const int cy = y < y0 + radius ? y0 + radius : (y >= y1 - radius ? y1 - radius - 1 : y);
          if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > radius * radius) continue;
        }
        put(x, y, c);
      }
    }
  }

  // Darkens around a rectangle with a soft falloff, like a window shadow.
  void shadow(int x0, int y0, int x1, int y1, int spread, float strength) {
    for (int y = std::max(y0 - spread, 0); y < std::min(y1 + spread, static_cast<int>(height)); ++y) {
      for (int x = std::max(x0 - spread, 0); x < std::min(x1 + spread, static_cast<int>(width)); ++x) {
        const float dx = static_cast<float>(std::max({x0 - x, x - x1 + 1, 0}));
        const float dy = static_cast<float>(std::max({y0 - y, y - y1 + 1, 0}));
        const float d = std::sqrt(dx * dx + dy * dy) / static_cast<float>(spread);
        if (d >= 1.0f) continue;
        // The factor is darkest inside the rectangle, 1 - strength, and rises smoothly to 1 at the
        // spread. With strength 0.45 and d = 0.5 it is 1 - 0.45 * 0.25 = 0.8875, so a value of 200
        // becomes 177.
        const float k = 1.0f - strength * (1.0f - d) * (1.0f - d);
        std::uint8_t* p = at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
        for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(static_cast<float>(p[c]) * k);
      }
    }
  }
};

struct Random {
  std::uint32_t s;
  // Seed 0 still gives a usable state, 12345; the xorshift steps in next() would keep a state of 0
  // at 0 forever.
  explicit Random(std::uint32_t seed) : s(seed * 2654435761U + 12345) {}
  std::uint32_t next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
  // The top 24 bits fit a float exactly, and dividing by 2^24 gives a fraction from 0 to just
  // under 1: at one half, uniform(8, 25) returns 16.5.
  float uniform(float lo, float hi) { return lo + (hi - lo) * static_cast<float>(next() >> 8) / 16777216.0f; }
  // n must be positive, since 0 would divide by zero.
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint32_t>(n)); }
  float normal() { return uniform(-1, 1) + uniform(-1, 1) + uniform(-1, 1) + uniform(-1, 1); }  // ~N(0, 1.15)
};

// Photo-like content into a rectangle: gradients, waves, blurred blobs, noise.
inline void photo(Canvas& cv, int x0, int y0, int w, int h, std::uint32_t seed) {
  // A generator of its own makes the content depend on seed and size only, and leaves the caller's
  // random sequence untouched.
  Random rng(seed);
  const float base[3][3] = {{40, 90, 160}, {230, 140, 60}, {60, 150, 90}};
  struct Wave {
    float fx, fy, ph, amp;
  };
  std::vector<Wave> waves[3];
  for (auto& ws : waves) {
    for (int i = 0; i < 4; ++i) ws.push_back({rng.uniform(0.5f, 4), rng.uniform(0.5f, 4), rng.uniform(0, 6.28f), rng.uniform(8, 25)});
  }
  struct Blob {
    float cx, cy, r, col[3];
  };
  std::vector<Blob> blobs;
  for (int i = 0; i < 25; ++i) {
    blobs.push_back({rng.uniform(0, 1), rng.uniform(0, 1), rng.uniform(0.03f, 0.2f),
                     {rng.uniform(-60, 60), rng.uniform(-60, 60), rng.uniform(-60, 60)}});
  }
  // Separable tables: sin(a + b) = sin a cos b + cos a sin b; exp(-(dx^2 + dy^2)) = exp(-dx^2) exp(-dy^2).
  const auto fw = static_cast<float>(w);
  const auto fh = static_cast<float>(h);
  // Twelve slots per column or row, three channels by four waves: channel 2, wave 3 lands in 2 * 4
  // + 3 = 11. Sines are thus computed 12 * (w + h) times rather than for every pixel.
  std::vector<float> sx(std::size_t(w) * 12), cxs(std::size_t(w) * 12), sy(std::size_t(h) * 12), cys(std::size_t(h) * 12);
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < 4; ++i) {
      const Wave& wv = waves[c][i];
      for (int x = 0; x < w; ++x) {
        const float a = 6.28f * wv.fx * static_cast<float>(x) / fw;
        sx[std::size_t(x) * 12 + c * 4 + i] = std::sin(a);
        cxs[std::size_t(x) * 12 + c * 4 + i] = std::cos(a);
      }
      for (int y = 0; y < h; ++y) {
        // The phase goes into the vertical angle only, since the two angles are added and it must
        // count once.
        const float b = 6.28f * wv.fy * static_cast<float>(y) / fh + wv.ph;
        sy[std::size_t(y) * 12 + c * 4 + i] = std::sin(b);
        cys[std::size_t(y) * 12 + c * 4 + i] = std::cos(b);
      }
    }
  }
  std::vector<float> bx(std::size_t(w) * blobs.size()), by(std::size_t(h) * blobs.size());
  for (std::size_t k = 0; k < blobs.size(); ++k) {
    const Blob& b = blobs[k];
    for (int x = 0; x < w; ++x) {
      const float d = (static_cast<float>(x) / fw - b.cx) / b.r;
      bx[std::size_t(x) * blobs.size() + k] = std::exp(-d * d);
    }
    for (int y = 0; y < h; ++y) {
      // Scaled by height over width so that blobs stay round: at 1280 x 800, a tenth of the height
      // is 80 pixels, or 0.0625 of the width.
      const float d = (static_cast<float>(y) / fh - b.cy) * fh / fw / b.r;
      by[std::size_t(y) * blobs.size() + k] = std::exp(-d * d);
    }
  }
  for (int y = 0; y < h; ++y) {
    const float v = static_cast<float>(y) / fh;
    for (int x = 0; x < w; ++x) {
      const float u = static_cast<float>(x) / fw;
      std::uint8_t px[3];
      for (int c = 0; c < 3; ++c) {
        // base[0] colours the top, base[1] the bottom right and base[2] the bottom left. In the
        // centre the first channel is 40 * 0.5 + 230 * 0.25 + 60 * 0.25 = 92.5.
        float val = base[0][c] * (1 - v) + base[1][c] * v * u + base[2][c] * v * (1 - u);
        for (int i = 0; i < 4; ++i) {
          const std::size_t xi = std::size_t(x) * 12 + c * 4 + i;
          const std::size_t yi = std::size_t(y) * 12 + c * 4 + i;
          val += waves[c][i].amp * (sx[xi] * cys[yi] + cxs[xi] * sy[yi]);
        }
        for (std::size_t k = 0; k < blobs.size(); ++k) {
          val += blobs[k].col[c] * bx[std::size_t(x) * blobs.size() + k] * by[std::size_t(y) * blobs.size() + k];
        }
        val += 5.0f * rng.normal();
        // Clamped before the cast, because converting an out-of-range float to an 8-bit integer is
        // undefined.
        px[c] = static_cast<std::uint8_t>(std::clamp(val, 0.0f, 255.0f));
      }
      cv.put(x0 + x, y0 + y, px);
    }
  }
}

// Monospace pseudo-glyphs: a 5 x 7 bitmap per character, drawn at `cell` pixels per dot.
inline int text(Canvas& cv, int x, int y, const char* s, const std::uint8_t (&c)[3], int cell) {
  // Each character takes six cells, five of dots and one of gap, and a space still advances
  // because continue runs the loop's step. The returned x is where the next character would start:
  // "File" at cell 2 moves it by 48.
  for (; *s != 0; ++s, x += 6 * cell) {
    if (*s == ' ') continue;
    std::uint32_t bits = static_cast<std::uint8_t>(*s) * 2654435761U;
    bits ^= bits >> 15;
    for (int gy = 0; gy < 7; ++gy) {
      for (int gx = 0; gx < 5; ++gx) {
        const bool on = (gx == 0 || gx == 4) ? ((bits >> (gy + gx)) & 1) != 0 : ((bits >> ((gy * 3 + gx) % 31)) & 1) != 0;
        if (on) cv.rect(x + gx * cell, y + gy * cell, x + (gx + 1) * cell, y + (gy + 1) * cell, c);
      }
    }
  }
  return x;
}

inline const char* word(Random& rng) {
  static const char* const kWords[] = {"the",    "observe", "window", "frame",  "capture", "render", "value",
                                       "string", "event",   "model",  "view",   "return",  "const",  "auto",
                                       "struct", "class",   "buffer", "pixel",  "screen",  "layout", "button",
                                       "label",  "focus",   "scroll", "region", "update",  "bounds", "cursor"};
  return kWords[rng.below(static_cast<int>(sizeof kWords / sizeof kWords[0]))];
}

// The whole picture at logical size lw x lh and the given scale.
inline Canvas render(int lw, int lh, int scale, std::uint32_t seed) {
  const int W = lw * scale;
  const int H = lh * scale;
  Canvas cv(static_cast<std::uint32_t>(W), static_cast<std::uint32_t>(H));
  Random rng(seed);
  // Rounds after scaling, so fractional logical values keep their precision: 665.6 at scale 2 is
  // 1331, not 1332.
  const auto S = [scale](double v) { return static_cast<int>(std::lround(v * scale)); };
  photo(cv, 0, 0, W, H, seed);

  cv.rect(0, 0, W, S(24), {236, 236, 238});  // menu bar
  int mx = S(12);
  for (const char* m : {"Observer", "File", "Edit", "View", "Window", "Help"}) mx = text(cv, mx, S(8), m, {20, 20, 20}, scale) + S(14);
  text(cv, W - S(180), S(8), "Tue 10:42  100%", {20, 20, 20}, scale);

  auto window = [&](int x0, int y0, int x1, int y1, bool dark) {
    // The shadow must come first, as it also darkens the area the body then covers; its box
    // reaches lower than the window, so more of it shows below.
    cv.shadow(x0, y0 + S(6), x1, y1 + S(10), S(24), 0.45f);
    const std::uint8_t body[3] = {static_cast<std::uint8_t>(dark ? 30 : 252), static_cast<std::uint8_t>(dark ? 31 : 252),
                                  static_cast<std::uint8_t>(dark ? 36 : 252)};
    cv.rect(x0, y0, x1, y1, body, S(10));
    const auto b = static_cast<std::uint8_t>(dark ? 56 : 232);
    const std::uint8_t bar[3] = {b, b, static_cast<std::uint8_t>(b + 2)};
    cv.rect(x0, y0, x1, y0 + S(28), bar, S(10));
    // Squares off the lower corners of the title bar, which the rounded rectangle above cut away.
    cv.rect(x0, y0 + S(18), x1, y0 + S(28), bar);
    const std::uint8_t lights[3][3] = {{255, 95, 87}, {254, 188, 46}, {40, 200, 64}};
    for (int i = 0; i < 3; ++i) cv.rect(x0 + S(14 + 20 * i), y0 + S(8), x0 + S(26 + 20 * i), y0 + S(20), lights[i], S(6));
  };

  // Code editor: file tree and syntax-coloured monospace lines.
  const int ex0 = S(30), ey0 = S(50), ex1 = S(lw * 0.52), ey1 = S(lh - 110);
  window(ex0, ey0, ex1, ey1, true);
  cv.rect(ex0, ey0 + S(28), ex0 + S(150), ey1 - S(10), {37, 38, 44});
  for (int y = ey0 + S(40); y < ey1 - S(30); y += S(20)) text(cv, ex0 + S(14), y, word(rng), {200, 200, 205}, scale);
  const std::uint8_t colours[6][3] = {{198, 120, 221}, {97, 175, 239}, {152, 195, 121},
                                      {229, 192, 123}, {171, 178, 191}, {224, 108, 117}};
  char number[24];
  int line = 1;
  for (int y = ey0 + S(40); y < ey1 - S(24); y += S(17), ++line) {
    std::snprintf(number, sizeof number, "%3d", line);
    text(cv, ex0 + S(160), y, number, {90, 95, 105}, scale);
    int x = ex0 + S(200) + S(14) * rng.below(5);
    // Zero words leave a blank line. The longest word has seven letters, 42 logical pixels, so one
    // started just before the limit of 80 still ends inside the window.
    for (int t = rng.below(10); t > 0 && x < ex1 - S(80); --t) x = text(cv, x, y, word(rng), colours[rng.below(6)], scale) + S(6);
  }

  // Document: address field, heading, photo with text beside it, paragraphs, table, buttons.
  const int dx0 = S(lw * 0.50), dy0 = S(80), dx1 = S(lw - 30), dy1 = S(lh - 90);
  // Drawn after the editor because the two overlap: at a logical width of 1280 the editor ends at
  // 665.6 and this window starts at 640.
  window(dx0, dy0, dx1, dy1, false);
  cv.rect(dx0 + S(10), dy0 + S(36), dx1 - S(10), dy0 + S(60), {200, 200, 205});
  cv.rect(dx0 + S(11), dy0 + S(37), dx1 - S(11), dy0 + S(59), {252, 252, 252});
  text(cv, dx0 + S(18), dy0 + S(44), "https://example.invalid/observe", {60, 60, 60}, scale);
  int y = dy0 + S(72);
  text(cv, dx0 + S(20), y, "Observe The Window Frame", {10, 10, 10}, 2 * scale);
  y += S(36);
  const int pw = dx1 - dx0 - S(40);
  photo(cv, dx0 + S(20), y, pw / 2, S(150), seed + 7);
  for (int i = 0; i < 8; ++i) {
    int x = dx0 + S(30) + pw / 2;
    for (int k = 0; k < 4; ++k) x = text(cv, x, y + S(18) * i, word(rng), {40, 40, 40}, scale) + S(6);
  }
  y += S(164);
  for (int i = 0; i < 7; ++i, y += S(19)) {
    int x = dx0 + S(20);
    while (x < dx1 - S(120)) x = text(cv, x, y, word(rng), {30, 30, 30}, scale) + S(6);
  }
  y += S(8);
  const int cw = pw / 4;
  for (int r = 0; r < 6; ++r, y += S(22)) {
    for (int c = 0; c < 4; ++c) {
      const int x0 = dx0 + S(20) + c * cw;
      const std::uint8_t fill = r == 0 ? 228 : (r % 2 ? 245 : 255);
      cv.rect(x0, y, x0 + cw, y + S(22), {210, 210, 215});
      // The limit matters for the white rows, where 255 + 6 would wrap to 5 in eight bits.
      cv.rect(x0 + 1, y + 1, x0 + cw - 1, y + S(22) - 1, {fill, fill, static_cast<std::uint8_t>(std::min(255, fill + 6))});
      std::snprintf(number, sizeof number, "%d.%02d", rng.below(1000), rng.below(100));
      text(cv, x0 + S(6), y + S(6), c == 0 ? word(rng) : number, {20, 20, 20}, scale);
    }
  }
  y += S(14);
  int bx = dx0 + S(20);
  for (int i = 0; i < 3; ++i) {
    const bool save = i == 1;
    const std::uint8_t fill[3] = {static_cast<std::uint8_t>(save ? 10 : 230), static_cast<std::uint8_t>(save ? 122 : 230),
                                  static_cast<std::uint8_t>(save ? 255 : 232)};
    cv.rect(bx, y, bx + S(80), y + S(26), fill, S(6));
    text(cv, bx + S(14), y + S(8), save ? "Save" : (i == 0 ? "Cancel" : "Share"),
         {static_cast<std::uint8_t>(save ? 255 : 20), static_cast<std::uint8_t>(save ? 255 : 20),
          static_cast<std::uint8_t>(save ? 255 : 20)},
         scale);
    bx += S(90);
  }

  // Dock of gradient icons.
  const int n = 14, size = S(48);
  // Centres the row, counting a gap after each icon: at W = 2560 and scale 2, 14 * (96 + 20) =
  // 1624 leaves 468 on the left.
  const int x0 = (W - n * (size + S(10))) / 2, y0 = H - S(66);
  cv.rect(x0 - S(10), y0 - S(8), x0 + n * (size + S(10)), H - S(4), {220, 220, 228}, S(16));
  for (int i = 0; i < n; ++i) {
    const std::uint8_t a[3] = {static_cast<std::uint8_t>(rng.below(256)), static_cast<std::uint8_t>(rng.below(256)),
                               static_cast<std::uint8_t>(rng.below(256))};
    const std::uint8_t b[3] = {static_cast<std::uint8_t>(rng.below(256)), static_cast<std::uint8_t>(rng.below(256)),
                               static_cast<std::uint8_t>(rng.below(256))};
    const int ix = x0 + i * (size + S(10));
    for (int r = 0; r < size; ++r) {
      // t runs from 0 to just under 1, so the rows blend from a towards b; between 200 and 104 the
      // middle row gets 152.
      const float t = static_cast<float>(r) / static_cast<float>(size);
      const std::uint8_t c[3] = {static_cast<std::uint8_t>(a[0] + (b[0] - a[0]) * t), static_cast<std::uint8_t>(a[1] + (b[1] - a[1]) * t),
                                 static_cast<std::uint8_t>(a[2] + (b[2] - a[2]) * t)};
      cv.rect(ix, y0 + r, ix + size, y0 + r + 1, c);
    }
    const char letter[2] = {static_cast<char>('A' + i), 0};
    text(cv, ix + S(14), y0 + S(12), letter, {255, 255, 255}, 2 * scale);
  }
  return cv;
}

}  // namespace bench_ui
