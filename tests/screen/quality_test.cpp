// The three frame quality measures at their exact boundaries. Most frames here are
// 96 x 96 pixels, so the thumbnail is the frame itself and every luma is known exactly;
// grey pixels (R = G = B = v) have luma v under both formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "cua/screen.h"
#include "screen_testing.h"

namespace {

using screen_testing::Image;

constexpr std::uint32_t kSide = 96;
constexpr float kComparisons = 18240.0f;

struct Measures {
  float score;
  bool degraded;
  bool uniform;
};

Measures measure(const cua::Frame& frame) {
  return {frame.visual_detail_score(), frame.has_degraded_capture_content(), frame.has_large_uniform_content_region()};
}

Measures measure(const Image& img) { return measure(screen_testing::frame_of(img)); }

// Columns alternate between v and v + step, in rows [y0, y1).
void stripes(Image& img, std::uint8_t v, std::uint8_t step, std::uint32_t y0, std::uint32_t y1) {
  for (std::uint32_t y = y0; y < y1; ++y) {
    for (std::uint32_t x = 0; x < img.width; ++x) img.grey(x, y, static_cast<std::uint8_t>(x % 2 ? v + step : v));
  }
}

TEST(FrameQuality, UniformGreyIsDegradedButNotAUniformRegionUnderDetail) {
  for (const Image& img : {Image(kSide, kSide, 128, 128, 128), Image(1440, 900, 128, 128, 128)}) {
    SCOPED_TRACE(img.width);
    const Measures m = measure(img);
    EXPECT_EQ(m.score, 0.0f);
    EXPECT_TRUE(m.degraded);
    EXPECT_FALSE(m.uniform);
  }
}

TEST(FrameQuality, UndecodableBytesScoreZeroAndCountAsDegradedAndUniform) {
  for (const std::vector<std::uint8_t>& bytes :
       {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{'n', 'o', 'p', 'e'},
        std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0}}) {
    cua::Frame frame;
    frame.png = bytes;
    frame.width = 100;
    frame.height = 100;
    const Measures m = measure(frame);
    EXPECT_EQ(m.score, 0.0f);
    EXPECT_TRUE(m.degraded);
    EXPECT_TRUE(m.uniform);
  }
}

TEST(FrameQuality, EdgeThresholdsAreStrict) {
  struct Case {
    std::uint8_t step;
    float score;
    bool degraded;
  };
  // Stripes over the whole frame: 95 x 96 horizontal comparisons differ by `step`.
  for (const Case& c : {Case{18, 0.0f, true}, Case{19, 9120.0f / kComparisons, false}}) {
    SCOPED_TRACE(int{c.step});
    Image img(kSide, kSide, 0, 0, 0);
    stripes(img, 100, c.step, 0, kSide);
    const Measures m = measure(img);
    EXPECT_EQ(m.score, c.score);
    EXPECT_EQ(m.degraded, c.degraded);
  }
  // One step between two halves: 96 edges, a score of 96 / 18240.
  Image halves(kSide, kSide, 100, 100, 100);
  halves.fill(48, 0, kSide, kSide, 119, 119, 119);
  EXPECT_EQ(measure(halves).score, 96.0f / kComparisons);
}

TEST(FrameQuality, UniformRegionUsesThe12StepAndTheTopBandOfRows0To17) {
  struct Case {
    const char* name;
    std::uint8_t step;
    std::uint32_t top_rows;  // rows with stripes
    bool expected;
  };
  const std::vector<Case> cases = {
      {"step 12 is not an edge", 12, 18, false},
      {"step 13 is an edge", 13, 18, true},
      // Stripes in row 18 belong to the content band: its edges are too many.
      {"stripes reaching row 18", 13, 19, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image img(kSide, kSide, 200, 200, 200);
    stripes(img, 200, c.step, 0, c.top_rows);
    EXPECT_EQ(measure(img).uniform, c.expected);
  }
}

TEST(FrameQuality, RowsSeventeenAndEighteenCompareIntoNeitherBand) {
  // Top band (rows 0..17) at 60 with stripes in row 0; content band (rows 18..95) at 200.
  // The 96 vertical edges between rows 17 and 18 count in neither band: the content ratio
  // stays 0 and the flag holds. (Counted in the content band they would make its ratio
  // 96 / 14898 = 0.0064, above 0.0025.)
  Image img(kSide, kSide, 200, 200, 200);
  img.fill(0, 0, kSide, 18, 60, 60, 60);
  stripes(img, 60, 40, 0, 1);
  EXPECT_TRUE(measure(img).uniform);
  // The same step one row lower, between rows 18 and 19 (content range 16): those 96
  // edges are the content band's, and the flag falls.
  Image lower = img;
  lower.fill(0, 18, kSide, 19, 184, 184, 184);
  EXPECT_FALSE(measure(lower).uniform);
}

TEST(FrameQuality, ContentLumaRangeOf16IsUniformAnd17IsNot) {
  for (const std::uint8_t range : {std::uint8_t{16}, std::uint8_t{17}}) {
    SCOPED_TRACE(int{range});
    Image img(kSide, kSide, 0, 0, 0);
    for (std::uint32_t y = 18; y < kSide; ++y) {
      for (std::uint32_t x = 0; x < kSide; ++x) {
        img.grey(x, y, static_cast<std::uint8_t>(100 + std::min<std::uint32_t>(x / 5, range)));
      }
    }
    img.fill(0, 0, kSide, 18, 100, 100, 100);
    stripes(img, 100, 30, 0, 18);
    EXPECT_EQ(measure(img).uniform, range == 16);
  }
}

TEST(FrameQuality, DegradedAllowsUpTo36BusyBlocks) {
  for (const std::uint32_t busy : {36u, 37u}) {
    SCOPED_TRACE(busy);
    Image img(kSide, kSide, 128, 128, 128);
    // A dark dot inside a block gives that block 4 edges (> 3): busy.
    for (std::uint32_t b = 0; b < busy; ++b) img.grey((b % 12) * 8 + 3, (b / 12) * 8 + 3, 20);
    const Measures m = measure(img);
    EXPECT_EQ(m.score, static_cast<float>(4 * busy) / kComparisons);
    EXPECT_EQ(m.degraded, busy == 36);
  }
  // Three edges in a block are not busy: a dot in a block's right-most column gives its
  // block 3 edges (left, up, down) and the next block 1. 72 such blocks, 288 edges.
  Image three(kSide, kSide, 128, 128, 128);
  for (std::uint32_t by = 0; by < 12; ++by) {
    for (std::uint32_t bx = 0; bx < 12; bx += 2) three.grey(bx * 8 + 7, by * 8 + 3, 20);
  }
  EXPECT_EQ(measure(three).score, 288.0f / kComparisons);
  EXPECT_TRUE(measure(three).degraded);
}

TEST(FrameQuality, NineteenColourfulPixelsPreventDegraded) {
  for (const std::uint32_t colourful : {18u, 19u}) {
    SCOPED_TRACE(colourful);
    Image img(kSide, kSide, 128, 128, 128);
    // max - min = 16 (> 15) with a luma of 131, 3 above the background: no edges.
    for (std::uint32_t i = 0; i < colourful; ++i) img.set(5 * i, 50, 144, 128, 128);
    const Measures m = measure(img);
    EXPECT_EQ(m.score, 0.0f);
    EXPECT_EQ(m.degraded, colourful == 18);
  }
  // max - min = 15 is not colourful.
  Image pale(kSide, kSide, 128, 128, 128);
  for (std::uint32_t i = 0; i < 40; ++i) pale.set(2 * i, 10, 143, 128, 128);
  EXPECT_TRUE(measure(pale).degraded);
}

TEST(FrameQuality, WhiteFrameWithDenseTextInTheTopIsAUniformRegion) {
  Image img(1440, 900, 255, 255, 255);
  // "Text": lines of black glyph boxes with gaps, covering the top 15 % (135 rows).
  for (std::uint32_t line = 0; line * 18 + 14 <= 135; ++line) {
    const std::uint32_t y0 = line * 18 + 2;
    std::uint32_t x = 20 + (line * 37) % 50;
    for (std::uint32_t word = 0; x + 40 < 1420; ++word) {
      const std::uint32_t len = 30 + (word * 53 + line * 29) % 120;
      for (std::uint32_t g = x; g < std::min(x + len, 1420u); g += 9) img.fill(g, y0, g + 6, y0 + 12, 0, 0, 0);
      x += len + 25 + (word * 17) % 30;
    }
  }
  const Measures m = measure(screen_testing::frame_of(img));
  EXPECT_TRUE(m.uniform);
  EXPECT_GT(m.score, 0.0f);
}

TEST(FrameQuality, ThinFramesAreStretchedToTheSquareThumbnail) {
  // Top half dark, bottom half light: only vertical comparisons around the middle row
  // can be edges, whatever the source width.
  Image thin(10, 1000, 30, 30, 30);
  thin.fill(0, 500, 10, 1000, 220, 220, 220);
  Image wide(1000, 1000, 30, 30, 30);
  wide.fill(0, 500, 1000, 1000, 220, 220, 220);
  const Measures a = measure(thin);
  const Measures b = measure(wide);
  EXPECT_EQ(a.score, b.score);
  EXPECT_EQ(a.degraded, b.degraded);
  EXPECT_EQ(a.uniform, b.uniform);
  // Whole rows of 96 edges, a few of them (the step of 190 spread over ~2 x 10.4 rows).
  const float rows = a.score * kComparisons / 96.0f;
  EXPECT_EQ(rows, std::round(rows));
  EXPECT_GE(rows, 1.0f);
  EXPECT_LE(rows, 4.0f);
  EXPECT_TRUE(a.degraded);  // few edges, at most two block rows busy, no colour
  EXPECT_FALSE(a.uniform);  // the content band spans both levels
}

}  // namespace
