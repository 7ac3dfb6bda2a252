// The model view's size, pass-through, fallback and data URL.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cua/screen.h"
#include "process.h"
#include "screen_testing.h"

namespace {

using screen_testing::Image;

// Checks how a captured frame becomes the image given to the model: the target size is computed
// first, then the frame's PNG is either passed through or decoded, resized and encoded again. The
// size table tests the arithmetic alone, and the later tests run whole frames through
// prepare_for_model and decode what comes back. Frames whose bytes cannot be decoded must return
// those bytes with the frame's own size. The last test covers the data URL built from the finished
// PNG.
struct SizeCase {
  const char* name;
  // The logical size is in points and width and height are in pixels; a retina frame has two
  // pixels per point.
  float logical_width;
  float logical_height;
  std::uint32_t width;
  std::uint32_t height;
  // Longest side allowed in the result; 0 means no cap.
  std::uint32_t cap;
  std::uint32_t expected_width;
  std::uint32_t expected_height;
};

TEST(ModelViewSize, FollowsPointSizePixelsAndCap) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The order is: round the points, bound them by the pixels, then scale both sides by the cap,
  // with 1 as the floor. For 1440x900 points capped at 1024, the height is 900 * 1024 / 1440 =
  // 640.
  const std::vector<SizeCase> cases = {
      {"retina at point size", 1440, 900, 2880, 1800, 0, 1440, 900},
      {"retina capped at 1024", 1440, 900, 2880, 1800, 1024, 1024, 640},
      {"cap equal to the long side", 1440, 900, 2880, 1800, 1440, 1440, 900},
      {"cap above the long side", 1440, 900, 2880, 1800, 5000, 1440, 900},
      {"one point per pixel", 800, 600, 800, 600, 0, 800, 600},
      {"one point per pixel, cap 800", 800, 600, 800, 600, 800, 800, 600},
      {"0.4 point width rounds to 0, floor 1", 0.4f, 300, 3, 600, 0, 1, 300},
      {"half a point rounds away from zero", 0.5f, 2.5f, 10, 10, 0, 1, 3},
      {"1001 points over 1000 pixels", 1001, 10, 1000, 10, 0, 1000, 10},
      {"thin strip capped at 100", 2000, 1, 2000, 1, 100, 100, 1},
      {"thin strip never rounds to 0", 2000, 0.2f, 2000, 1, 100, 100, 1},
      {"negative and NaN sizes give 1", -5, nan, 10, 10, 0, 1, 1},
      {"huge points saturate, then the pixels bound them", 1e20f, 1e20f, 7, 9, 0, 7, 9},
      {"zero pixels still allow 1", 10, 10, 0, 0, 0, 1, 1},
      {"portrait cap", 900, 1440, 1800, 2880, 1024, 640, 1024},
      {"cap 1 on a square", 50, 50, 100, 100, 1, 1, 1},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const cua::ImageSize got = cua::model_view_size(c.logical_width, c.logical_height, c.width, c.height, c.cap);
    EXPECT_EQ(got.width, c.expected_width);
    EXPECT_EQ(got.height, c.expected_height);
  }
}

// Returns an empty image when decoding fails, so callers continue with a recorded failure. It also
// ties the size the view reports to the size stored in its PNG, which callers comparing only
// view.width would miss.
cua::RgbaImage decode_view(const cua::ModelView& view) {
  auto decoded = cua::decode_png(view.png);
  EXPECT_TRUE(decoded.has_value()) << (decoded ? "" : decoded.error());
  if (!decoded) return {};
  EXPECT_EQ(decoded->width, view.width);
  EXPECT_EQ(decoded->height, view.height);
  return *decoded;
}

TEST(ModelView, RetinaCaptureComesOutAtPointSizeAndCapped) {
  const cua::Frame frame = screen_testing::frame_of(screen_testing::ui_image(2880, 1800, 1), 1440, 900);
  const cua::ModelView view = frame.prepare_for_model(0);
  EXPECT_EQ(view.width, 1440u);
  EXPECT_EQ(view.height, 900u);
  decode_view(view);

  const cua::ModelView capped = frame.prepare_for_model(1024);
  EXPECT_EQ(capped.width, 1024u);
  EXPECT_EQ(capped.height, 640u);
  decode_view(capped);
}

TEST(ModelView, PassesThroughTheFramesBytesWhenNoResizeIsNeeded) {
  cua::Frame frame = screen_testing::frame_of(screen_testing::ui_image(800, 600, 2), 800, 600);
  // No cap, a cap equal to the long side and a cap above it all leave 800x600 alone. Comparing
  // bytes rather than pixels shows that nothing was encoded again.
  for (std::uint32_t cap : {0u, 800u, 1000u}) {
    SCOPED_TRACE(cap);
    const cua::ModelView view = frame.prepare_for_model(cap);
    EXPECT_EQ(view.png, frame.png);
    EXPECT_EQ(view.width, 800u);
    EXPECT_EQ(view.height, 600u);
  }
  // No decoding takes place: bytes that are not an image pass through as well.
  frame.png = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  EXPECT_EQ(frame.prepare_for_model(0).png, frame.png);

  // 1001 points over 1000 pixels keeps the pixel width: pass-through again.
  const cua::Frame wide = screen_testing::frame_of(screen_testing::noise_image(1000, 10, 3), 1001, 10);
  const cua::ModelView wide_view = wide.prepare_for_model(0);
  EXPECT_EQ(wide_view.png, wide.png);
  EXPECT_EQ(wide_view.width, 1000u);
}

TEST(ModelView, ThinAndTinyTargetsNeverReachZero) {
  // 0.4 points round to 0 and are raised to 1, so three pixel columns shrink to one while the 300
  // rows stay.
  const cua::Frame narrow = screen_testing::frame_of(screen_testing::noise_image(3, 300, 4), 0.4f, 300);
  const cua::ModelView narrow_view = narrow.prepare_for_model(0);
  EXPECT_EQ(narrow_view.width, 1u);
  EXPECT_EQ(narrow_view.height, 300u);
  decode_view(narrow_view);

  // The cap scales the height to 1 * 100 / 2000 = 0.05, which must still give one row.
  const cua::Frame strip = screen_testing::frame_of(screen_testing::noise_image(2000, 1, 5), 2000, 1);
  const cua::ModelView strip_view = strip.prepare_for_model(100);
  EXPECT_EQ(strip_view.width, 100u);
  EXPECT_EQ(strip_view.height, 1u);
  decode_view(strip_view);
}

TEST(ModelView, FallsBackToTheFramesOwnBytesAndSize) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> png;
  };
  auto truncated = screen_testing::encode(screen_testing::noise_image(64, 64, 6));
  // Half the file keeps the signature and header, so the failure appears only while the pixel data
  // is decoded.
  truncated.resize(truncated.size() / 2);
  const std::vector<Case> cases = {
      {"not an image", {'G', 'I', 'F', '8', '9', 'a', 0, 1, 2, 3}},
      {"empty", {}},
      {"truncated PNG", truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cua::Frame frame;
    frame.png = c.png;
    // These sizes would ask for a 1024x640 view. With no decodable image the result is 2880x1800
    // instead: the cap is not applied, because the returned bytes were not resized.
    frame.width = 2880;
    frame.height = 1800;
    frame.logical_width = 1440;
    frame.logical_height = 900;
    frame.scale = 2;
    const cua::ModelView view = frame.prepare_for_model(1024);
    EXPECT_EQ(view.png, c.png);
    EXPECT_EQ(view.width, 2880u);
    EXPECT_EQ(view.height, 1800u);
  }
}

TEST(ModelView, FrameSizesThatDoNotDescribeThePngFallBack) {
  // A 4x4 PNG in a frame that claims 100000 x 100000 pixels: the 40 GB target is not
  // attempted, and the frame comes back unchanged.
  cua::Frame frame = screen_testing::frame_of(screen_testing::noise_image(4, 4, 9), 4, 4);
  frame.width = frame.height = 100000;
  frame.logical_width = frame.logical_height = 100000;
  const cua::ModelView view = frame.prepare_for_model(0);
  EXPECT_EQ(view.png, frame.png);
  EXPECT_EQ(view.width, 100000u);
  // Claiming fewer pixels than the PNG has resizes the real image to the claimed size.
  frame = screen_testing::frame_of(screen_testing::noise_image(40, 30, 9), 10, 10);
  // The target is the smaller of 10 points and 20 claimed pixels on each side, so 10x10, although
  // the PNG really holds 40x30.
  frame.width = 20;
  frame.height = 20;
  const cua::ModelView small = frame.prepare_for_model(0);
  EXPECT_EQ(small.width, 10u);
  EXPECT_EQ(small.height, 10u);
  decode_view(small);
}

TEST(ModelView, WritesAPngThatIndependentDecodersAccept) {
  const cua::Frame frame = screen_testing::frame_of(screen_testing::ui_image(640, 400, 7), 320, 200);
  const cua::ModelView view = frame.prepare_for_model(0);
  // The halved size shows that this PNG was written by the resize path; a pass-through would only
  // test the bytes of the input.
  ASSERT_EQ(view.width, 320u);
  testlib::TempDir dir;
  const std::string path = dir.path() + "/view.png";
  screen_testing::write_file(path, view.png);
  const testlib::RunResult check = testlib::run("/usr/bin/pngcheck", {path});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  // Pillow reads just the header on open; load() makes it decode the pixels, so damaged image data
  // fails here.
  const std::string out = screen_testing::python(
      "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1])\nim.load()\nprint(im.mode, im.size[0], im.size[1])",
      {path});
  EXPECT_EQ(out, "RGBA 320 200\n");
}

TEST(ModelViewDataUrl, IsThePrefixAndPaddedStandardBase64) {
  cua::ModelView view;
  EXPECT_EQ(view.data_url(), "data:image/png;base64,");
  // The first three bytes give AAEC; the single byte left over gives two characters and two
  // padding signs.
  view.png = {0x00, 0x01, 0x02, 0x03};
  EXPECT_EQ(view.data_url(), "data:image/png;base64,AAECAw==");
  // These bits split into 62, 63, 62, 63, the two values where the standard and URL-safe alphabets
  // differ. Three bytes need no padding.
  view.png = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(view.data_url(), "data:image/png;base64,+/+/");
  view.png = {'M', 'a'};
  EXPECT_EQ(view.data_url(), "data:image/png;base64,TWE=");

  const cua::Frame frame = screen_testing::frame_of(screen_testing::ui_image(200, 100, 8), 100, 50);
  const cua::ModelView real = frame.prepare_for_model(0);
  const std::string url = real.data_url();
  // The prefix is 22 characters, and each started group of three bytes adds four. Some encoders
  // break long lines, which would corrupt the URL, hence the newline check.
  EXPECT_EQ(url.size(), 22 + 4 * ((real.png.size() + 2) / 3));
  EXPECT_EQ(url.find('\n'), std::string::npos);
}

}  // namespace
