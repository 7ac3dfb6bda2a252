// The triangle resampler behind the model view and the quality thumbnail, checked
// against two independent implementations: a plain double-precision one written here
// from the definition, and Pillow's bilinear resize (same triangle weights, but it rounds
// to 8 bits between its two passes, so it may differ by a little more).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "cua/screen.h"
#include "process.h"
#include "screen_testing.h"

namespace {

using screen_testing::Image;

// One axis of the definition: output o has centre (o + 0.5) * ratio, taps
// floor(centre - support) .. ceil(centre + support) (clamped), weights
// max(0, 1 - |(i - centre + 0.5) / scale|), normalised.
struct Taps {
  // Entry o lists the source indices feeding output o, consecutive and ascending, each with its
  // weight; the weights of one entry sum to 1.
  std::vector<std::vector<std::pair<std::uint32_t, double>>> of;
};

// Computes the taps for shrinking or enlarging an axis of n source samples to m outputs. For n =
// 4, m = 2, output 0 has ratio 2 and centre 1: taps 0, 1 and 2 get raw weights 0.75, 0.75 and
// 0.25, which become 3/7, 3/7 and 1/7.
Taps reference_taps(std::uint32_t n, std::uint32_t m) {
  Taps taps;
  const double ratio = static_cast<double>(n) / m;
  // The triangle is never narrower than one source pixel on each side. When enlarging, a
  // half-width below 1 could fall between two source centres and leave an output with no weight at
  // all.
  const double scale = std::max(ratio, 1.0);
  for (std::uint32_t o = 0; o < m; ++o) {
    const double centre = (o + 0.5) * ratio;
    // The clamps keep every index inside 0 .. n - 1 and leave at least one tap, since right is
    // exclusive and at least left + 1.
    const auto left = static_cast<std::int64_t>(std::clamp(std::floor(centre - scale), 0.0, n - 1.0));
    const auto right =
        static_cast<std::int64_t>(std::clamp(std::ceil(centre + scale), static_cast<double>(left) + 1.0, double(n)));
    std::vector<std::pair<std::uint32_t, double>> ws;
    double sum = 0;
    for (std::int64_t i = left; i < right; ++i) {
      const double w = std::max(0.0, 1.0 - std::fabs((static_cast<double>(i) - centre + 0.5) / scale));
      ws.emplace_back(static_cast<std::uint32_t>(i), w);
      sum += w;
    }
    // At the borders the clamp cuts taps off, so the raw sum varies from output to output.
    // Dividing by it keeps a flat image flat right up to its edges.
    for (auto& [i, w] : ws) w /= sum;
    taps.of.push_back(ws);
  }
  return taps;
}

// Filters the columns first and then the rows, staying in doubles in between, so each channel is
// rounded just once, at the very end.
std::vector<std::uint8_t> reference_resize(const Image& img, std::uint32_t tw, std::uint32_t th) {
  const Taps v = reference_taps(img.height, th);
  const Taps h = reference_taps(img.width, tw);
  // The intermediate has the source's width and the target's height, which is why both passes step
  // through its rows with img.width and not tw.
  std::vector<double> mid(std::size_t{img.width} * th * 4);
  for (std::uint32_t y = 0; y < th; ++y) {
    for (std::uint32_t x = 0; x < img.width; ++x) {
      for (int c = 0; c < 4; ++c) {
        double s = 0;
        for (const auto& [i, w] : v.of[y]) s += img.at(x, i)[c] * w;
        mid[(std::size_t{y} * img.width + x) * 4 + c] = s;
      }
    }
  }
  std::vector<std::uint8_t> out(std::size_t{tw} * th * 4);
  for (std::uint32_t y = 0; y < th; ++y) {
    for (std::uint32_t x = 0; x < tw; ++x) {
      for (int c = 0; c < 4; ++c) {
        double s = 0;
        for (const auto& [i, w] : h.of[x]) s += mid[(std::size_t{y} * img.width + i) * 4 + c] * w;
        // The clamp bounds accumulated floating-point error before the value is narrowed to a
        // byte; lround rounds halves away from zero.
        out[(std::size_t{y} * tw + x) * 4 + c] = static_cast<std::uint8_t>(std::lround(std::clamp(s, 0.0, 255.0)));
      }
    }
  }
  return out;
}

struct ResizeCase {
  const char* name;
  Image image;
  std::uint32_t target_width;
  std::uint32_t target_height;
};

// Each axis here shrinks or stays the same; enlarging is exercised by the thumbnail test further
// down. On a kept axis the ratio is 1 and output o gets weights 0, 1, 0 for taps o - 1, o, o + 1,
// so the pixels must pass through unchanged.
std::vector<ResizeCase> resize_cases() {
  return {
      {"noise 301x199 to 128x80", screen_testing::noise_image(301, 199, 11), 128, 80},
      {"ui 640x400 to 213x133", screen_testing::ui_image(640, 400, 12), 213, 133},
      {"ui 97x61 to 50x31", screen_testing::ui_image(97, 61, 13), 50, 31},
      {"strip 1000x10 to 96x10", screen_testing::noise_image(1000, 10, 14), 96, 10},
      {"ui 400x300 to 400x120 (one axis kept)", screen_testing::ui_image(400, 300, 15), 400, 120},
  };
}

// The model view of a frame whose point size is the target: its pixels are the resampler's.
std::vector<std::uint8_t> resized_by_model_view(const cua::Frame& frame, std::uint32_t tw, std::uint32_t th) {
  const cua::ModelView view = frame.prepare_for_model(0);
  EXPECT_EQ(view.width, tw);
  EXPECT_EQ(view.height, th);
  auto decoded = cua::decode_png(view.png);
  EXPECT_TRUE(decoded.has_value());
  // A failed decode gives an empty buffer. Its size differs from the reference, so
  // max_channel_difference reports 256 and the caller's comparison fails too.
  return decoded ? decoded->pixels : std::vector<std::uint8_t>{};
}

TEST(Resample, AgreesWithTheDefinitionInDoublePrecision) {
  for (const ResizeCase& c : resize_cases()) {
    SCOPED_TRACE(c.name);
    // The logical size is what requests the resize: 301 x 199 pixels declared as 128 x 80 points
    // must come back as a 128 x 80 view.
    const cua::Frame frame = screen_testing::frame_of(c.image, static_cast<float>(c.target_width),
                                                      static_cast<float>(c.target_height));
    const auto ours = resized_by_model_view(frame, c.target_width, c.target_height);
    // One level of slack allows for a value very close to a half that the two computations round
    // in different directions.
    EXPECT_LE(screen_testing::max_channel_difference(ours, reference_resize(c.image, c.target_width, c.target_height)),
              1);
  }
}

// Writes all the images first, resizes them in a single Python run, then compares case by case
// through files that share the base name "case<i>".
TEST(Resample, AgreesWithPillowsBilinearWithinTwoLevels) {
  testlib::TempDir dir;
  std::vector<std::string> args;
  const auto cases = resize_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string base = dir.path() + "/case" + std::to_string(i);
    screen_testing::write_file(base + ".png", screen_testing::encode(cases[i].image));
    // Three arguments per case, in this order: the script walks its argument list in steps of
    // three.
    args.insert(args.end(), {base, std::to_string(cases[i].target_width), std::to_string(cases[i].target_height)});
  }
  // The sources are opaque, so dropping alpha for the resize and adding it back as 255 loses
  // nothing. The .pillow file is raw RGBA without a header, the same layout as the decoded pixels
  // it is compared with.
  screen_testing::python(R"PY(
import sys
from PIL import Image
a = sys.argv[1:]
for i in range(0, len(a), 3):
    im = Image.open(a[i] + '.png').convert('RGB').resize((int(a[i + 1]), int(a[i + 2])), Image.BILINEAR)
    open(a[i] + '.pillow', 'wb').write(im.convert('RGBA').tobytes())
)PY",
                         args);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const ResizeCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const cua::Frame frame = screen_testing::frame_of(c.image, static_cast<float>(c.target_width),
                                                      static_cast<float>(c.target_height));
    const auto ours = resized_by_model_view(frame, c.target_width, c.target_height);
    const auto pillow = screen_testing::read_file(dir.path() + "/case" + std::to_string(i) + ".pillow");
    EXPECT_LE(screen_testing::max_channel_difference(ours, pillow), 2);
  }
}

TEST(Resample, DetailScoreAgreesWithAPillowThumbnail) {
  // The score from Pillow's 96 x 96 bilinear thumbnail and the integer Rec. 709 grey; the
  // between-pass rounding may move a few comparisons across the threshold.
  struct Case {
    const char* name;
    Image image;
  };
  std::vector<Case> cases = {
      {"ui 1440x900 (downscale)", screen_testing::ui_image(1440, 900, 21)},
      {"noise 10x1000 (upscale across, downscale down)", screen_testing::noise_image(10, 1000, 22)},
      {"ui 60x40 (upscale)", screen_testing::ui_image(60, 40, 23)},
  };
  testlib::TempDir dir;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    paths.push_back(dir.path() + "/q" + std::to_string(i) + ".png");
    screen_testing::write_file(paths.back(), screen_testing::encode(cases[i].image));
  }
  // Counts neighbours whose grey differs by more than 18, across and down: 2 x 95 x 96 = 18240
  // comparisons. It prints one score per line in argument order, which the parsing loop below
  // relies on.
  const std::string out = screen_testing::python(R"PY(
import sys
from PIL import Image
for p in sys.argv[1:]:
    im = Image.open(p).convert('RGB').resize((96, 96), Image.BILINEAR)
    px = im.load()
    g = [[(2126 * px[x, y][0] + 7152 * px[x, y][1] + 722 * px[x, y][2]) // 10000 for x in range(96)] for y in range(96)]
    edges = sum(1 for y in range(96) for x in range(1, 96) if abs(g[y][x] - g[y][x - 1]) > 18)
    edges += sum(1 for y in range(1, 96) for x in range(96) if abs(g[y][x] - g[y - 1][x]) > 18)
    print(edges / 18240.0)
)PY",
                                                 paths);
  std::size_t start = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::size_t end = out.find('\n', start);
    // Stops the test if the script printed fewer lines than there are cases, before npos is used
    // in the arithmetic below.
    ASSERT_NE(end, std::string::npos);
    const double pillow_score = std::stod(out.substr(start, end - start));
    start = end + 1;
    const float ours = screen_testing::frame_of(cases[i].image).visual_detail_score();
    // 0.01 of 18240 is about 182 comparisons that may fall on the other side of the threshold.
    EXPECT_NEAR(ours, pillow_score, 0.01);
    // Without this, two scores of zero would agree and prove nothing.
    EXPECT_GT(ours, 0.0f);
  }
}

}  // namespace
