// Where things lie on a GNOME Wayland screen: element extents a toolkit gives
// relative to its window placed at the compositor's window, window pixels read
// and cut to an area, the extension's window list read, and the one type a clipboard
// write offers.
#include <fcntl.h>
#include <gio/gio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "shell_clipboard.h"
#include "shell_windows.h"
#include "tree.h"

namespace {

namespace p = cua::platform;
using linux_desktop::ShownWindow;

// The size of the extents decides the origin in these cases. A size equal to the buffer's puts it
// at the buffer's corner, one equal to the frame's at the frame's corner. A smaller one is inset:
// for Qt the spare width 741 - 735 = 6 is split into 3 on each side, and the spare height 582 -
// 549 = 33 leaves 3 for the bottom border and 30 above, so the origin is (0 + 3, 32 + 30) = (3,
// 62).
TEST(WindowOrigin, PlacesEachToolkitsWindowCoordinates) {
  struct Case {
    const char* what;
    p::Rect frame, buffer, extents;
    p::Point origin;
  };
  const Case cases[] = {
      // Measured on GNOME Shell 43: GTK 3 counts from its shadows, GTK 4 from its frame,
      // Qt 6 from inside the title bar and borders it draws itself.
      {"GTK 3: the whole buffer", {319, 115, 640, 517}, {293, 92, 692, 569}, {0, 0, 692, 569}, {293, 92}},
      {"GTK 4: the frame", {50, 82, 360, 489}, {-11, 27, 482, 611}, {0, 0, 360, 489}, {50, 82}},
      {"Qt 6: inside its decorations", {0, 32, 741, 582}, {0, 32, 741, 582}, {0, 0, 735, 549}, {3, 62}},
      {"X11: the client area", {100, 200, 300, 400}, {100, 200, 300, 400}, {0, 0, 300, 400}, {100, 200}},
      {"a size a pixel off still fits", {10, 10, 300, 200}, {0, 0, 320, 220}, {0, 0, 301, 199}, {10, 10}},
      {"larger than the frame: at the frame", {10, 20, 300, 200}, {0, 0, 500, 500}, {0, 0, 400, 300}, {10, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ShownWindow window{"w", c.frame, false, false, c.buffer, true};
    const p::Point origin = linux_desktop::window_origin(window, c.extents);
    EXPECT_EQ(origin.x, c.origin.x);
    EXPECT_EQ(origin.y, c.origin.y);
  }
}

// A 4x3 image whose pixel (x, y) holds red x, green y, in rows of `stride`
// bytes of `channels` each.
std::vector<std::uint8_t> gradient(std::uint32_t channels, std::size_t stride) {
  // The filler stays in the padding of each row (bytes 12 to 15 with three channels and a stride
  // of 16), so a cut that reads padding as pixels shows 0xee where a small number is expected.
  std::vector<std::uint8_t> bytes(stride * 3, 0xee);
  for (std::uint8_t y = 0; y < 3; ++y) {
    for (std::uint8_t x = 0; x < 4; ++x) {
      // Alpha is 0 here, so an opaque result proves that the cut sets alpha itself; with three
      // channels the copy below drops this byte.
      const std::uint8_t pixel[] = {x, y, 7, 0};
      // With three channels and a stride of 16, pixel (2, 1) starts at byte 1 * 16 + 2 * 3 = 22.
      std::copy_n(pixel, channels, bytes.begin() + static_cast<std::ptrdiff_t>(y * stride + x * channels));
    }
  }
  return bytes;
}

// Area and origin are both in screen coordinates, and the cut is their overlap. A 4x3 image at
// (-2, -1) covers columns -2 to 1 and rows -1 to 1, so on the screen 2x2 pixels are left, the
// first of them source pixel (2, 1).
TEST(CropToArea, CutsTheImageWhereTheAreaLies) {
  struct Case {
    const char* what;
    p::Point origin;
    p::Rect area;
    std::uint32_t width, height;
    std::uint8_t first_x, first_y;  // the source pixel of the cut's top-left
  };
  const Case cases[] = {
      {"all of it", {10, 20}, {10, 20, 4, 3}, 4, 3, 0, 0},
      {"the inner part", {10, 20}, {11, 21, 2, 1}, 2, 1, 1, 1},
      {"an area larger than the image", {10, 20}, {0, 0, 100, 100}, 4, 3, 0, 0},
      {"an image above and left of the screen", {-2, -1}, {0, 0, 100, 100}, 2, 2, 2, 1},
  };
  // Tight RGBA rows, and RGB rows padded to four bytes, as an opaque window's come.
  for (const auto& [channels, stride] : {std::pair<std::uint32_t, std::size_t>{4, 16}, {3, 16}}) {
    const auto bytes = gradient(channels, stride);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(channels) + " channels");
      const auto cut = linux_desktop::crop_to_area({c.origin, 4, 3, stride, channels, bytes}, c.area);
      ASSERT_TRUE(cut);
      EXPECT_EQ(cut->width, c.width);
      EXPECT_EQ(cut->height, c.height);
      // Output rows are tight and four bytes a pixel, whatever stride and channel count came in.
      EXPECT_EQ(cut->bytes_per_row, c.width * 4);
      const auto& bgra = *cut->data;
      ASSERT_EQ(bgra.size(), std::size_t{c.width} * c.height * 4);
      // Blue, green, red, opaque; the last pixel too.
      EXPECT_EQ(bgra[0], 7);
      EXPECT_EQ(bgra[1], c.first_y);
      EXPECT_EQ(bgra[2], c.first_x);
      EXPECT_EQ(bgra[3], 0xff);
      // The last pixel catches a wrong row step that the first one cannot show: for the inner part
      // its red must be 1 + 2 - 1 = 2.
      EXPECT_EQ(bgra[bgra.size() - 4], 7);
      EXPECT_EQ(bgra[bgra.size() - 2], c.first_x + c.width - 1);
    }
    const linux_desktop::PlacedPixels at{{10, 20}, 4, 3, stride, channels, bytes};
    // The image spans columns 10 to 13, so an area that starts at 14 touches its edge but shares
    // no pixel with it; no overlap gives no image rather than an empty one.
    EXPECT_FALSE(linux_desktop::crop_to_area(at, {14, 20, 5, 5})) << "beside it";
    EXPECT_FALSE(linux_desktop::crop_to_area(at, {10, 20, 0, 3})) << "an empty area";
  }
}

// A file of `size` bytes as the extension hands one over, or a pipe.
cua::ipc::UniqueFd handed_over(std::size_t size, bool pipe_instead) {
  if (pipe_instead) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return {};
    // With the write end closed, a read of the pipe meets its end at once, so the test cannot hang
    // even if the pipe is read.
    close(ends[1]);
    return cua::ipc::UniqueFd(ends[0]);
  }
  cua::ipc::UniqueFd fd(memfd_create("pixels", MFD_CLOEXEC));
  const std::vector<std::uint8_t> bytes(size, 1);
  // A failed memfd_create ends here as well, as the write then fails; the caller asserts that the
  // descriptor is valid. After the write the file offset stands at the end, so a reader cannot
  // count on starting at zero.
  if (write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return {};
  return fd;
}

// The file must be exactly stride * (height - 1) + width * channels bytes long, since the last row
// carries no padding: 16 * 2 + 4 * 4 = 48 for RGBA and 16 * 2 + 4 * 3 = 44 for RGB. The very wide
// case has sizes that agree with its file, so only a limit on the width can refuse it.
TEST(WindowPixels, RepliesWhoseSizesDoNotDescribeTheirFileAreRefused) {
  struct Case {
    const char* what;
    std::int32_t width, height;
    std::uint32_t stride, channels;
    std::size_t size;
    bool read;
    // An index into the descriptors that came with the reply, not a descriptor number; one is
    // attached, so 0 is the only index that exists.
    std::int32_t handle = 0;
    bool pipe = false;
  };
  const Case cases[] = {
      {"RGBA rows", 4, 3, 16, 4, 48, true},
      {"RGB rows, the last one unpadded", 4, 3, 16, 3, 44, true},
      {"a byte short", 4, 3, 16, 4, 47, false},
      {"a byte more than its sizes describe", 4, 3, 16, 4, 49, false},
      {"rows shorter than a line", 4, 3, 12, 4, 48, false},
      {"two channels", 4, 3, 16, 2, 48, false},
      {"no width", 0, 3, 16, 4, 48, false},
      {"a negative height", 4, -3, 16, 4, 48, false},
      {"wider than any screen", 1 << 20, 1, 1u << 22, 4, 1u << 22, false},
      {"a descriptor it did not hand over", 4, 3, 16, 4, 48, false, 1},
      {"a pipe, which could keep the read waiting", 4, 3, 16, 4, 48, false, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    linux_desktop::Reply reply;
    // The new variant is floating; sinking it gives the reply a reference of its own to release.
    reply.body.reset(g_variant_ref_sink(
        g_variant_new("((iiii)uuh)", 5, 6, c.width, c.height, c.stride, c.channels, c.handle)));
    reply.fds.push_back(handed_over(c.size, c.pipe));
    ASSERT_TRUE(reply.fds.back().valid());
    std::vector<std::uint8_t> storage;
    const auto pixels = linux_desktop::read_window_pixels(reply, storage);
    EXPECT_EQ(pixels.has_value(), c.read);
    if (pixels) {
      EXPECT_EQ(pixels->origin.x, 5);
      EXPECT_EQ(pixels->origin.y, 6);
      EXPECT_EQ(pixels->bytes.size(), c.size);
      EXPECT_EQ(pixels->bytes.back(), 1);
    }
  }
}

TEST(ShellWindows, ReadsTheExtensionsList) {
  GVariant* body = g_variant_ref_sink(g_variant_new_parsed(
      "([(uint64 4294967302, uint32 41, 'org.gnome.Calculator.desktop', 'org.gnome.Calculator', 'Calculator',"
      "   (50, 82, 360, 489), (-11, 27, 482, 611), true, false, false, false, 'NORMAL', uint64 0),"
      "  (uint64 7, uint32 41, 'window:3', 'gnome-calculator', 'Preferences', (1, 2, 3, 4), (1, 2, 3, 4),"
      "   false, true, true, false, 'NORMAL', uint64 4294967302),"
      "  (uint64 8, uint32 4294967295, '', '', '', (0, 0, 10, 10), (0, 0, 10, 10), false, false, false, true,"
      "   'POPUP_MENU', uint64 0),"
      "  (uint64 9, uint32 5, '', '', '', (0, 0, 10, 10), (0, 0, 10, 10), false, false, false, false, 'DND',"
      "   uint64 0)],)"));
  const auto windows = linux_desktop::read_shell_windows(body);
  // The body is freed before the checks, so the windows read from it must hold their own copies of
  // the strings.
  g_variant_unref(body);
  ASSERT_EQ(windows.size(), 3u) << "the drag icon is left out";
  const auto& calculator = windows[0];
  // This id is 2^32 + 6: it has to survive whole here, while the client's id keeps only the 6.
  EXPECT_EQ(calculator.id, 4294967302u);
  EXPECT_EQ(calculator.client.id, 6u) << "the low half of the shell's id";
  EXPECT_EQ(calculator.client.pid, 41);
  EXPECT_EQ(calculator.client.gtk_application_id, "org.gnome.Calculator");
  EXPECT_EQ(calculator.client.bounds.x, 50);
  EXPECT_EQ(calculator.client.buffer.x, -11);
  EXPECT_TRUE(calculator.focused);
  EXPECT_FALSE(calculator.client.dialog);
  const auto& preferences = windows[1];
  EXPECT_EQ(preferences.client.gtk_application_id, "") << "no entry matched";
  EXPECT_TRUE(preferences.client.minimized);
  EXPECT_TRUE(preferences.client.above);
  // Both windows have the type 'NORMAL'; what makes this one a dialog is its last field, which
  // holds the calculator's id where the calculator's own holds 0.
  EXPECT_TRUE(preferences.client.dialog) << "transient for another window";
  EXPECT_TRUE(calculator.client.relative_extents) << "a Wayland client counts from its window";
  EXPECT_TRUE(windows[2].popup);
  EXPECT_FALSE(windows[2].client.relative_extents) << "an X11 client under XWayland knows its place";
  // 4294967295 would turn into -1 in a signed 32-bit pid, which kill and waitpid take to mean many
  // processes; 0 stands for no known pid.
  EXPECT_EQ(windows[2].client.pid, 0) << "a pid beyond the range of pids";
}

// Plain text wins even when it is listed second. Without it the order of the list decides among
// the types that have data, so rtf, listed first but empty, is passed over for png. With no data
// at all the answer is an empty string.
TEST(ShellClipboard, OffersPlainTextWhereThereIsAny) {
  using linux_desktop::offered_type;
  const std::vector<std::uint8_t> some{'x'};
  EXPECT_EQ(offered_type({{"public.html", "public.utf8-plain-text"},
                          {{"public.html", some}, {"public.utf8-plain-text", some}}}),
            "public.utf8-plain-text");
  EXPECT_EQ(offered_type({{"public.rtf", "public.png"}, {{"public.png", some}}}), "public.png")
      << "the first type that has data";
  EXPECT_EQ(offered_type({{"public.html"}, {}}), "");
}

}  // namespace
