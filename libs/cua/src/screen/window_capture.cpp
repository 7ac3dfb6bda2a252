// One-shot captures: finding a window's number, capturing one window (window
// server image, else the screenshot tool) or a composited screen region.
#include <unistd.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "cua/capture.h"
#include "cua/ipc.h"
#include "cua/platform/backend.h"
#include "cua/utf8.h"
#include "screen/bgra.h"
#include "screen/numeric.h"
#include "screen/screenshot_tool.h"
#include "support/tool_run.h"

namespace cua {
namespace p = cua::platform;

namespace {

// One window's picture takes well under a second; a hung screenshot tool must not hold the caller.
constexpr std::chrono::seconds kScreenshotToolLimit{10};

// Upper limit for the summed differences in x, y, width and height. Being off by 40 in each adds
// up to 160, which is already refused.
constexpr double kMatchLimit = 160.0;
// kCGPopUpMenuWindowLevel: menus, combo lists, popovers.
constexpr double kPopUpLayer = 101.0;
// Sides must be strictly larger than this. The checks are written as !(side > limit) so that a NaN
// side is refused too.
constexpr double kMinimumSide = 0.5;
constexpr std::uint32_t kWindowImageOptions =
    p::window_image::kBoundsIgnoreFraming | p::window_image::kNominalResolution;
constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// The scale is pixels per logical unit: 2880 pixels over a logical width of 1440 gives 2. Raising
// the divisor to at least 1 keeps a zero logical width from dividing by zero.
Frame make_frame(std::vector<std::uint8_t> png, std::uint32_t width, std::uint32_t height, double logical_width,
                 double logical_height) {
  Frame f;
  f.png = std::move(png);
  f.width = width;
  f.height = height;
  f.logical_width = static_cast<float>(logical_width);
  f.logical_height = static_cast<float>(logical_height);
  f.scale = static_cast<float>(width) / std::max(f.logical_width, 1.0f);
  return f;
}

// Validates a window-server image and packs its rows as RGBA.
std::expected<Frame, ScreenError> pixels_from_image(const p::Image& image, double logical_width,
                                                    double logical_height) {
  if (!image.data) return std::unexpected(ScreenError::capture("Quartz returned an image without pixel data"));
  const std::size_t row = std::size_t{image.width} * 4;
  // Rows may carry padding, so the stride can exceed width * 4 but never fall below it. A 100
  // pixel wide image needs 400 bytes a row; with a stride of 416 and 50 rows the buffer must hold
  // 20800 bytes. The product is taken in size_t so that it does not wrap at 32 bits.
  if (image.width == 0 || image.height == 0 || image.bytes_per_row < row ||
      image.data->size() < std::size_t{image.bytes_per_row} * image.height) {
    return std::unexpected(ScreenError::capture("Quartz returned invalid image pixels"));
  }
  // The png member stays empty here; frame_from_image fills it for callers that need the encoded
  // form.
  Frame frame = make_frame({}, image.width, image.height, logical_width, logical_height);
  frame.pixels = std::make_shared<const RgbaImage>(
      screen::bgra_to_rgba(image.data->data(), image.width, image.height, image.bytes_per_row));
  return frame;
}

// The pixels encoded too; the frame keeps them, so its model view needs no decode.
std::expected<Frame, ScreenError> frame_from_image(const p::Image& image, double logical_width,
                                                   double logical_height) {
  auto frame = pixels_from_image(image, logical_width, logical_height);
  if (!frame) return frame;
  auto png = encode_rgba_png(frame->pixels->pixels, frame->width, frame->height);
  if (!png) return std::unexpected(png.error());
  frame->png = std::move(*png);
  return frame;
}

// The first candidate, replaced only by a strictly nearer one.
struct Candidate {
  double number = 0;
  double distance = 0;
};

// Sum of the absolute differences, or nothing when a bound is missing. A window at (10, 20) sized
// 800 x 600, compared with (12, 20) and 800 x 590, is 2 + 0 + 0 + 10 = 12 away.
std::optional<double> distance_to(const p::WindowBounds& b, double x, double y, double width, double height) {
  if (!b.x || !b.y || !b.width || !b.height) return std::nullopt;
  return std::abs(*b.x - x) + std::abs(*b.y - y) + std::abs(*b.width - width) + std::abs(*b.height - height);
}

// A record without an owner never matches, while one without a layer counts as layer zero.
bool is_layer_zero_window_of(const p::WindowRecord& w, std::int32_t pid) {
  if (!w.owner_pid) return false;
  return screen::saturating_truncate<std::int32_t>(*w.owner_pid) == pid && std::abs(w.layer.value_or(0.0)) <= DBL_EPSILON;
}

// The error is written only on failure, so the caller must pass in a cleared one. An empty result
// alone does not mean failure: an empty file gives the same.
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path, std::error_code& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // The standard does not require a stream to set errno. Zero would read as "no error" to the
    // caller, hence EIO in its place.
    error = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
    return {};
  }
  std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) error = std::error_code(EIO, std::generic_category());
  return bytes;
}

// Big-endian, as PNG stores its integers: 00 00 05 A0 gives 1440. The index is not checked, so the
// caller must make sure that at + 3 lies inside the vector.
std::uint32_t read_be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         std::uint32_t{b[at + 3]};
}

std::expected<Frame, ScreenError> frame_from_tool_file(std::vector<std::uint8_t> png, double width, double height) {
  // 24 bytes cover the 8-byte signature, the length and type of the first chunk (4 each), and the
  // width and height that follow at offsets 16 and 20. The size test must come first, because
  // std::equal reads eight bytes from png.
  if (png.size() < 24 || !std::equal(kPngSignature.begin(), kPngSignature.end(), png.begin())) {
    return std::unexpected(ScreenError::capture("window capture had invalid PNG dimensions"));
  }
  const std::uint32_t pixel_width = read_be32(png, 16), pixel_height = read_be32(png, 20);
  return make_frame(std::move(png), pixel_width, pixel_height, width, height);
}

// Stage 2: the system screenshot tool writes the window into a private folder.
std::expected<Frame, ScreenError> capture_with_tool(std::uint32_t window_id, double width, double height) {
  if (window_id == 0 || !(width > kMinimumSide) || !(height > kMinimumSide)) {
    return std::unexpected(ScreenError::capture("invalid application window geometry"));
  }
  // The guard lives until this function returns, so the picture is deleted on every path out, by
  // which time read_bytes has already copied it into memory.
  auto folder = screen::PrivateFolder::create("brisq-cua-window-");
  if (!folder) {
    return std::unexpected(
        ScreenError::capture("could not create window capture folder: " + ipc::system_error_text(folder.error())));
  }
  const std::string id = std::to_string(window_id);
  const auto file = folder->path() / ("brisq-cua-window-" + std::to_string(::getpid()) + "-" + id + ".png");

  const std::string tool = p::backend()->system().tool(p::SystemTool::Screencapture);
  // -o leaves out the window's shadow, and -l takes the number joined to it, so window 42 is
  // passed as -l42.
  auto run = support::run_tool(tool, {"-x", "-o", "-r", "-t", "png", "-l" + id, file.string()}, kScreenshotToolLimit);
  if (!run) {
    return std::unexpected(ScreenError::capture("window capture spawn failed: " + ipc::system_error_text(run.error())));
  }
  std::error_code ignored;
  // A successful exit is not enough: the file must also exist and have content. If file_size
  // itself fails it returns the largest possible value rather than zero, so that case goes on to
  // the read below, which reports its own error.
  if (!run->succeeded || !std::filesystem::exists(file, ignored) || std::filesystem::file_size(file, ignored) == 0) {
    std::string message = "WindowServer could not capture window " + id;
    const std::string stderr_text = utf8_lossy(run->standard_error);
    const auto first = stderr_text.find_first_not_of(" \t\n\v\f\r");
    // Nothing is added when the tool printed only white space. Once a first character is found a
    // last one exists too, so the substring length is always valid.
    if (first != std::string::npos) {
      const auto last = stderr_text.find_last_not_of(" \t\n\v\f\r");
      message += ": " + stderr_text.substr(first, last - first + 1);
    }
    return std::unexpected(ScreenError::capture(std::move(message)));
  }
  std::error_code read_error;
  auto png = read_bytes(file, read_error);
  if (read_error) {
    return std::unexpected(ScreenError::capture("could not read window capture: " + ipc::system_error_text(read_error.value())));
  }
  return frame_from_tool_file(std::move(png), width, height);
}

}  // namespace

// Finds the window by owner and geometry among all windows, including those off screen. The result
// is empty when the list cannot be read, no record qualifies, or the nearest one is too far away.
std::optional<std::uint32_t> resolve_window_id(std::int32_t pid, double x, double y, double width, double height) {
  const auto windows = p::backend()->windows().copy_window_info(p::window_list::kOptionAll, p::window_list::kNullWindowID);
  if (!windows) return std::nullopt;
  std::optional<Candidate> best;
  for (const p::WindowRecord& w : *windows) {
    if (!is_layer_zero_window_of(w, pid) || !w.number || !w.bounds) continue;
    const auto distance = distance_to(*w.bounds, x, y, width, height);
    if (!distance) continue;
    // The strict comparison keeps the earlier record in the list when two are equally near.
    if (!best || *distance < best->distance) best = Candidate{*w.number, *distance};
  }
  if (!best || !(best->distance < kMatchLimit)) return std::nullopt;
  return screen::saturating_truncate<std::uint32_t>(best->number);
}

// Grows the window's rectangle to take in the process's open popups. A window at (0, 0) sized 400
// x 300 with a 200 x 200 menu at (350, 250) gives 550 x 450. An empty result means that there was
// no popup to add or that the list could not be read.
std::optional<p::Rect> area_with_popups(std::int32_t pid, const p::Rect& window) {
  const auto windows = p::backend()->windows().copy_window_info(p::window_list::kOptionOnScreenOnly,
                                                                p::window_list::kNullWindowID);
  if (!windows) return std::nullopt;
  double left = window.x, top = window.y, right = window.x + window.width, bottom = window.y + window.height;
  bool any = false;
  for (const p::WindowRecord& w : *windows) {
    if (!w.owner_pid || screen::saturating_truncate<std::int32_t>(*w.owner_pid) != pid) continue;
    if (!(w.layer.value_or(0.0) >= kPopUpLayer) || !w.bounds) continue;
    const p::WindowBounds& b = *w.bounds;
    if (!b.x || !b.y || !b.width || !b.height || !(*b.width > kMinimumSide) || !(*b.height > kMinimumSide)) continue;
    // Tested against the area grown so far, not the original window, so a submenu that meets only
    // its parent menu is included once the parent has been added. Rectangles that merely share an
    // edge do not overlap.
    const bool overlaps = *b.x < right && *b.x + *b.width > left && *b.y < bottom && *b.y + *b.height > top;
    if (!overlaps) continue;
    left = std::min(left, *b.x), top = std::min(top, *b.y);
    right = std::max(right, *b.x + *b.width), bottom = std::max(bottom, *b.y + *b.height);
    any = true;
  }
  if (!any) return std::nullopt;
  return p::Rect{left, top, right - left, bottom - top};
}

// Captures whatever is on screen inside the rectangle, with other windows included. There is no
// second stage here: an image that is missing or unusable is an error for the caller.
std::expected<Frame, ScreenError> capture_region(double x, double y, double width, double height) {
  if (!(width > kMinimumSide) || !(height > kMinimumSide)) {
    return std::unexpected(ScreenError::capture("invalid composited region geometry"));
  }
  const auto image = p::backend()->windows().create_image({x, y, width, height}, p::window_list::kOptionOnScreenOnly,
                                                          p::window_list::kNullWindowID,
                                                          p::window_image::kNominalResolution);
  if (!image) return std::unexpected(ScreenError::capture("Quartz returned no composited region image"));
  return frame_from_image(*image, width, height);
}

// Tries the window server first and falls back to the tool both when no image comes back and when
// the image cannot be validated or encoded. The geometry is checked only in the second stage.
std::expected<Frame, ScreenError> capture_window(std::uint32_t window_id, double x, double y, double width,
                                                 double height) {
  const auto image = p::backend()->windows().create_image({x, y, width, height},
                                                          p::window_list::kOptionIncludingWindow, window_id,
                                                          kWindowImageOptions);
  if (image) {
    // A window-server image that cannot be used is not reported: the tool decides.
    if (auto frame = frame_from_image(*image, width, height)) return frame;
  }
  return capture_with_tool(window_id, width, height);
}

// Makes the same request as the first stage of capture_window but skips the PNG encoding, so the
// frame carries pixels and an empty png. It does not fall back to the tool, so a failure is
// reported at once.
std::expected<Frame, ScreenError> capture_window_pixels(std::uint32_t window_id, double x, double y, double width,
                                                        double height) {
  const auto image = p::backend()->windows().create_image({x, y, width, height},
                                                          p::window_list::kOptionIncludingWindow, window_id,
                                                          kWindowImageOptions);
  if (!image) return std::unexpected(ScreenError::capture("Quartz returned no window image"));
  return pixels_from_image(*image, width, height);
}

}  // namespace cua
