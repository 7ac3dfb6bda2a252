// The model view, and the PNG encoder entry shared with the captures.
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>

#include "cua/encoding.h"
#include "cua/screen.h"
#include "screen/png_reader.h"
#include "screen/png_writer.h"
#include "screen/resample.h"

namespace cua {

std::expected<std::vector<std::uint8_t>, ScreenError> encode_rgba_png(std::span<const std::uint8_t> rgba,
                                                                      std::uint32_t width, std::uint32_t height) {
  auto png = screen::write_png_rgba(rgba, width, height);
  if (!png) return std::unexpected(ScreenError::encode(png.error()));
  return std::move(*png);
}

namespace {

// Rounds halves away from zero to u32: negative values and NaN give 0, values beyond the
// u32 range saturate.
std::uint32_t round_to_u32(float value) {
  const float r = std::round(value);  // halves away from zero
  if (!(r > 0.0f)) return 0;          // negative, zero and NaN
  if (r >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

}  // namespace

ImageSize model_view_size(float logical_width, float logical_height, std::uint32_t width, std::uint32_t height,
                          std::uint32_t max_image_long) {
  auto axis = [](float logical, std::uint32_t pixels) -> std::uint32_t {
    const std::uint32_t points = round_to_u32(logical);
    if (points == 0) return 1;
    return std::min(points, std::max<std::uint32_t>(pixels, 1));
  };
  ImageSize size{axis(logical_width, width), axis(logical_height, height)};
  const std::uint32_t longest = std::max(size.width, size.height);
  if (max_image_long != 0 && longest > max_image_long) {
    const float factor = static_cast<float>(max_image_long) / static_cast<float>(longest);
    size.width = std::max<std::uint32_t>(round_to_u32(static_cast<float>(size.width) * factor), 1);
    size.height = std::max<std::uint32_t>(round_to_u32(static_cast<float>(size.height) * factor), 1);
  }
  return size;
}

namespace screen {
namespace {

// Resample and encode in one pass over the rows: each source row feeds the vertical
// taps, each resampled row goes straight to the PNG writer's filter.
std::optional<std::vector<std::uint8_t>> downscale_rows(std::uint32_t width, std::uint32_t height, ImageSize target,
                                                        FunctionRef<const std::uint8_t*()> next_row,
                                                        FunctionRef<void(std::uint32_t)> hold_rows) {
  auto writer = PngRgbaWriter::create(target.width, target.height);
  if (!writer) return std::nullopt;
  TriangleResampler resampler(width, height, target.width, target.height);
  hold_rows(resampler.source_rows_held());
  const std::uint8_t* prev = nullptr;
  const bool complete = resampler.run(next_row, [&](const std::uint8_t* row) {
    writer->add_row(row, prev);
    prev = row;
  });
  if (!complete) return std::nullopt;
  auto encoded = writer->finish();
  if (!encoded) return std::nullopt;
  return std::move(*encoded);
}

// The PNG decoded row by row as the resampler asks for it.
std::optional<std::vector<std::uint8_t>> downscale_png(std::span<const std::uint8_t> png, ImageSize target) {
  // A target beyond what the decoder may hold (a frame whose sizes do not describe its
  // PNG) is not attempted.
  if (std::uint64_t{target.width} * target.height * 4 > kDecodeLimitBytes) return std::nullopt;
  auto reader = PngRowReader::open(png);
  if (!reader) return std::nullopt;
  return downscale_rows(reader->width(), reader->height(), target, [&] { return reader->next_row(); },
                        [&](std::uint32_t rows) { reader->hold_rows(rows); });
}

// The captured pixels themselves: nothing to decode.
std::optional<std::vector<std::uint8_t>> downscale_pixels(const RgbaImage& image, ImageSize target) {
  const std::size_t stride = std::size_t{image.width} * 4;
  if (image.width == 0 || image.height == 0 || image.pixels.size() != stride * image.height) return std::nullopt;
  std::uint32_t y = 0;
  return downscale_rows(
      image.width, image.height, target,
      [&]() -> const std::uint8_t* { return y < image.height ? image.pixels.data() + stride * y++ : nullptr; },
      [](std::uint32_t) {});
}

}  // namespace
}  // namespace screen

ModelView Frame::prepare_for_model(std::uint32_t max_image_long) const {
  const ImageSize target = model_view_size(logical_width, logical_height, width, height, max_image_long);
  if (target.width != width || target.height != height) {
    try {
      auto scaled = pixels ? screen::downscale_pixels(*pixels, target) : screen::downscale_png(png, target);
      if (scaled) return ModelView{std::move(*scaled), target.width, target.height};
    } catch (const std::bad_alloc&) {  // like any other failure: the frame's own bytes
    }
  }
  return ModelView{png, width, height};
}

std::expected<ModelView, ScreenError> model_view_from_pixels(Frame& frame, std::uint32_t max_image_long) {
  if (!frame.pixels) return std::unexpected(ScreenError::encode("the frame holds no captured pixels"));
  const ImageSize target = model_view_size(frame.logical_width, frame.logical_height, frame.width, frame.height,
                                           max_image_long);
  if (target.width != frame.width || target.height != frame.height) {
    ModelView model = frame.prepare_for_model(max_image_long);
    if (!model.png.empty()) return model;
  }
  // The frame itself is the model image (or its resize failed): its PNG, encoded once.
  auto png = encode_rgba_png(frame.pixels->pixels, frame.width, frame.height);
  if (!png) return std::unexpected(png.error());
  frame.png = std::move(*png);
  return ModelView{frame.png, frame.width, frame.height};
}

std::string ModelView::data_url() const {
  std::string url = "data:image/png;base64,";
  url.reserve(url.size() + (png.size() + 2) / 3 * 4);
  base64_encode_append(url, png);
  return url;
}

}  // namespace cua
