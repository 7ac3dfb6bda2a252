/*
 * Checks what the backend reports about windows and what it draws for them, using the positions
 * and scales of the base scene. Element frames are relative to their window, window frames are in
 * screen points, and an image pixel is a point times the display scale unless nominal resolution
 * is asked for. Expected pixels are worked out from those numbers, so moving something in the base
 * scene also moves the coordinates tested here.
 */
#include "sim_fixture.h"

namespace simtest {
namespace {

// Returns the pixel as 0xRRGGBB. Bytes are stored blue, green, red, so 6f 4f 2f reads as 0x2f4f6f,
// and the fourth byte is ignored. Rows are stepped by bytes_per_row because they may be padded
// beyond width * 4. Nothing checks the range: x and y must lie inside the image.
std::uint32_t rgb_at(const p::Image& img, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* px = img.data->data() + static_cast<std::size_t>(y) * img.bytes_per_row + x * 4;
  return (static_cast<std::uint32_t>(px[2]) << 16) | (static_cast<std::uint32_t>(px[1]) << 8) | px[0];
}

constexpr std::uint32_t kBorder = 0x404040;
constexpr std::uint32_t kTextBackground = 0xffffff;

TEST_F(SimDesktop, WindowListRecordsWithOptionalKeys) {
  json scene = base_scene();
  scene["applications"][0]["windows"].push_back(
      {{"number", 12}, {"title", "Palette"}, {"frame", {0, 0, 50, 50}}, {"layer", 3}, {"on_screen", false},
       {"omit_keys", {"bounds"}}});
  load(scene);
  auto& ws = desk().windows();
  const auto all = ws.copy_window_info(p::window_list::kOptionAll, 0);
  ASSERT_TRUE(all);
  const auto pid = static_cast<double>(running("org.test.editor")->pid);
  std::vector<p::WindowRecord> mine;
  for (const auto& w : *all) {
    if (w.owner_pid == pid) mine.push_back(w);
  }
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].number, 11.0);
  EXPECT_EQ(mine[0].layer, 0.0);
  EXPECT_EQ(mine[0].bounds, (p::WindowBounds{100.0, 50.0, 400.0, 300.0}));
  EXPECT_EQ(mine[1].layer, 3.0);
  // A key left out of the record comes back as an empty optional, not as a zero rectangle.
  EXPECT_FALSE(mine[1].bounds.has_value());
  const auto on_screen = ws.copy_window_info(p::window_list::kOptionOnScreenOnly, 0);
  EXPECT_EQ(std::count_if(on_screen->begin(), on_screen->end(), [](const auto& w) { return w.number == 12.0; }), 0);
  const auto one = ws.copy_window_info(p::window_list::kOptionIncludingWindow, 11);
  ASSERT_EQ(one->size(), 1u);
}

TEST_F(SimDesktop, WindowImagesDrawElementsAtTheDisplayScale) {
  load(base_scene());
  auto& ws = desk().windows();
  const p::Rect bounds{100, 50, 400, 300};
  const auto full = ws.create_image(bounds, p::window_list::kOptionIncludingWindow, 11,
                                    p::window_image::kBoundsIgnoreFraming);
  ASSERT_TRUE(full && full->data);
  EXPECT_EQ(full->width, 800u);
  EXPECT_EQ(full->height, 600u);
  EXPECT_GE(full->bytes_per_row, full->width * 4);
  EXPECT_GE(full->data->size(), static_cast<std::size_t>(full->bytes_per_row) * full->height);
  // The text area sits at (10, 80) in the window: pixel (20, 160) at 2x is its border,
  // and inside it is the text background.
  EXPECT_EQ(rgb_at(*full, 20, 160), kBorder);
  // One pixel up and left of the border is still the window's own background, which pins the text
  // area's corner exactly.
  EXPECT_EQ(rgb_at(*full, 19, 159), 0xececec);
  // This pixel is point (200, 250), inside the text area, which spans 80 to 280 vertically, and
  // well below its single line of text.
  EXPECT_EQ(rgb_at(*full, 400, 500), kTextBackground);

  const auto nominal = ws.create_image(bounds, p::window_list::kOptionIncludingWindow, 11,
                                       p::window_image::kBoundsIgnoreFraming | p::window_image::kNominalResolution);
  ASSERT_TRUE(nominal);
  EXPECT_EQ(nominal->width, 400u);
  // At nominal resolution a point is one pixel, so the same corner is now at (10, 80).
  EXPECT_EQ(rgb_at(*nominal, 10, 80), kBorder);
  EXPECT_FALSE(ws.create_image(bounds, p::window_list::kOptionIncludingWindow, 21, 0).has_value());

  // A region of the screen composites what is on it over the desktop.
  const auto region = ws.create_image(p::Rect{50, 50, 100, 100}, p::window_list::kOptionOnScreenOnly, 0,
                                      p::window_image::kNominalResolution);
  ASSERT_TRUE(region);
  // The region starts at (50, 50), so this pixel is screen point (60, 60), left of the window,
  // where the desktop shows. The next one is (100, 50), the window's own corner.
  EXPECT_EQ(rgb_at(*region, 10, 10), 0x2f4f6fu);
  EXPECT_EQ(rgb_at(*region, 50, 0), kBorder);
}

TEST_F(SimDesktop, NoScreenRecordingNoImages) {
  json scene = base_scene();
  scene["permissions"] = {{"screen_recording", false}};
  load(scene);
  EXPECT_FALSE(desk().windows().create_image(p::Rect{100, 50, 400, 300}, p::window_list::kOptionIncludingWindow,
                                             11, 0));
  // Without the permission windows are still listed, but the title of window 11 is withheld.
  const auto list = desk().windows().copy_window_info(p::window_list::kOptionAll, 0);
  for (const auto& w : *list) {
    if (w.number == 11.0) {
      EXPECT_FALSE(w.name.has_value());
    }
  }
  EXPECT_FALSE(desk().privacy().screen_capture_preflight());
}

}  // namespace
}  // namespace simtest
