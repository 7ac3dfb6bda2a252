// Helpers for the screen tests: synthetic RGBA images, frames built with the project's
// encoder, files, and the independent checkers (Debian's Python 3 with Pillow, pngcheck).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cua/screen.h"
#include "process.h"

namespace screen_testing {

inline constexpr const char* kPython = "/usr/bin/python3";

// Pixels are R, G, B, A bytes in rows from the top with no padding, so (x, y) starts at byte (y *
// width + x) * 4; in a 96-pixel-wide image, (1, 1) starts at byte 388. Coordinates are not checked
// and must lie inside the image.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;

  Image() = default;
  // Widening w to size_t first keeps the byte count from wrapping in 32 bits.
  Image(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255)
      : width(w), height(h), rgba(std::size_t{w} * h * 4) {
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
      rgba[i] = r;
      rgba[i + 1] = g;
      rgba[i + 2] = b;
      rgba[i + 3] = a;
    }
  }
  std::uint8_t* at(std::uint32_t x, std::uint32_t y) { return rgba.data() + (std::size_t{y} * width + x) * 4; }
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    return rgba.data() + (std::size_t{y} * width + x) * 4;
  }
  void set(std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
    std::uint8_t* p = at(x, y);
    p[0] = r;
    p[1] = g;
    p[2] = b;
    p[3] = a;
  }
  void grey(std::uint32_t x, std::uint32_t y, std::uint8_t v) { set(x, y, v, v, v); }
  // Fills columns [x0, x1) and rows [y0, y1); the end coordinates are excluded, and the pixels
  // become opaque whatever alpha they had.
  void fill(std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1, std::uint8_t r, std::uint8_t g,
            std::uint8_t b) {
    for (std::uint32_t y = y0; y < y1; ++y) {
      for (std::uint32_t x = x0; x < x1; ++x) set(x, y, r, g, b);
    }
  }
};

// Deterministic noise (xorshift) in every channel, opaque unless with_alpha.
inline Image noise_image(std::uint32_t w, std::uint32_t h, std::uint32_t seed, bool with_alpha = false) {
  Image img(w, h, 0, 0, 0);
  // An xorshift state of zero would stay zero for good; the + 1 lets seed 0 start from 1.
  std::uint32_t s = seed * 2654435761U + 1;
  for (std::size_t i = 0; i < img.rgba.size(); ++i) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    // The generator has already advanced for this byte, so a seed gives the same colours with and
    // without alpha.
    if (i % 4 == 3 && !with_alpha) continue;
    img.rgba[i] = static_cast<std::uint8_t>(s >> 24);
  }
  return img;
}

// A UI-like picture: smooth gradient background, flat panels, thin lines, noisy "photo".
inline Image ui_image(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  Image img(w, h, 0, 0, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Integer division keeps each channel within a byte: red climbs from 40 to at most 189,
      // green from 90 to at most 189, and blue falls from 160 but stays above 100.
      img.set(x, y, static_cast<std::uint8_t>(40 + 150 * x / w), static_cast<std::uint8_t>(90 + 100 * y / h),
              static_cast<std::uint8_t>(160 - 60 * (x + y) / (w + h)));
    }
  }
  // For 640 x 400 the panel covers columns 80 to 319 and rows 50 to 299. The loop below draws dark
  // lines two rows high on it, one every seven rows, as sharp edges for the resampler.
  img.fill(w / 8, h / 8, w / 2, h * 3 / 4, 250, 250, 252);
  for (std::uint32_t y = h / 8 + 4; y < h * 3 / 4; y += 7) img.fill(w / 8 + 3, y, w / 2 - 3, y + 2, 30, 30, 35);
  // The extra row and column keep the noise image from being empty when a side is below 4.
  const Image photo = noise_image(w / 4 + 1, h / 4 + 1, seed);
  for (std::uint32_t y = 0; y < h / 4; ++y) {
    for (std::uint32_t x = 0; x < w / 4; ++x) {
      const std::uint8_t* p = photo.at(x, y);
      // A quarter of a noise byte adds at most 63, so red stays within 100 to 163, green within 80
      // to 143 and blue within 60 to 123.
      img.set(w / 2 + x + w / 8, h / 2 + y, static_cast<std::uint8_t>(100 + p[0] / 4),
              static_cast<std::uint8_t>(80 + p[1] / 4), static_cast<std::uint8_t>(60 + p[2] / 4));
    }
  }
  return img;
}

// A failed encode is recorded as a test failure and yields an empty vector, so the calling test
// carries on.
inline std::vector<std::uint8_t> encode(const Image& img) {
  auto png = cua::encode_rgba_png(img.rgba, img.width, img.height);
  EXPECT_TRUE(png.has_value()) << (png ? "" : png.error().display());
  return png ? *png : std::vector<std::uint8_t>{};
}

// Scale is pixels per point, taken from the width alone: 400 pixels over 200 points give 2. The
// divisor is at least 1, so a logical width of 0 does not divide by zero.
inline cua::Frame frame_of(const Image& img, float logical_width, float logical_height) {
  cua::Frame f;
  f.png = encode(img);
  f.width = img.width;
  f.height = img.height;
  f.logical_width = logical_width;
  f.logical_height = logical_height;
  f.scale = static_cast<float>(img.width) / std::max(logical_width, 1.0f);
  return f;
}

// A frame shown at its own pixel size (one point per pixel).
inline cua::Frame frame_of(const Image& img) {
  return frame_of(img, static_cast<float>(img.width), static_cast<float>(img.height));
}

inline void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as empty, which a later size comparison then reveals.
inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs a Python program with arguments; returns its standard output and fails the test
// when it did not exit with 0.
inline std::string python(const std::string& program, const std::vector<std::string>& args = {}) {
  // With -c, the program text is not part of what the script reads: the caller's args begin at
  // sys.argv[1].
  std::vector<std::string> argv = {"-c", program};
  argv.insert(argv.end(), args.begin(), args.end());
  testlib::RunOptions options;
  options.timeout = std::chrono::milliseconds(120000);
  const testlib::RunResult r = testlib::run(kPython, argv, options);
  EXPECT_EQ(r.exit_code, 0) << "python failed:\n" << r.err;
  return r.out;
}

// The largest per-channel difference between two equally sized images.
inline int max_channel_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  // 256 is more than two bytes can differ by, so a size mismatch fails whatever tolerance the
  // caller uses. Two empty buffers count as equal.
  if (a.size() != b.size()) return 256;
  int worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int{a[i]} - int{b[i]}));
  return worst;
}

}  // namespace screen_testing
