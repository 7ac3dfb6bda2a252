// Screen capture records, the model image and frame quality measures.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cua/errors.h"

namespace cua {

struct ModelView {
  std::vector<std::uint8_t> png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // "data:image/png;base64," followed by the standard base64 of png.
  [[nodiscard]] std::string data_url() const;
};

// A decoded image: tightly packed 8-bit RGBA rows, top to bottom.
struct RgbaImage {
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Frame {
  std::vector<std::uint8_t> png;  // 8-bit RGBA PNG
  std::uint32_t width = 0;        // pixels
  std::uint32_t height = 0;
  float logical_width = 0;        // points
  float logical_height = 0;
  float scale = 0;                // pixels per point
  // The captured pixels, when this process captured them itself: the model view is
  // then made from them, never by decoding png (which may still be empty).
  std::shared_ptr<const RgbaImage> pixels;

  // The image the model receives: point size, capped to max_image_long (0 = no cap).
  // Never fails: whatever cannot be decoded, resized or encoded yields a copy of png.
  [[nodiscard]] ModelView prepare_for_model(std::uint32_t max_image_long) const;

  // Quality measures on a 96 x 96 thumbnail. An undecodable png scores 0.0
  // and counts as degraded and as uniform.
  // Share of neighbour comparisons (Rec. 709 grey) that differ by more than 18.
  [[nodiscard]] float visual_detail_score() const;
  // Flat and colourless: few busy blocks, few edges, almost no colourful pixels.
  [[nodiscard]] bool has_degraded_capture_content() const;
  // Nearly uniform below the top 18 rows of the thumbnail while the top band has detail.
  [[nodiscard]] bool has_large_uniform_content_region() const;
};

// For a frame captured in this process (pixels held, png still empty): the model
// view resampled from the pixels. Only when the frame itself is the model image is
// its PNG encoded (once, into frame.png as well): an observation reads no other.
std::expected<ModelView, ScreenError> model_view_from_pixels(Frame& frame, std::uint32_t max_image_long);

// Tightly packed 8-bit RGBA rows to a PNG (fast compression, adaptive filters).
std::expected<std::vector<std::uint8_t>, ScreenError> encode_rgba_png(
    std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

// The model view's pixel size for a frame's geometry. Per axis: the point size
// rounded half away from zero (negative and NaN give 0, beyond u32 saturates), 1 when that
// is 0, never more than max(pixel size, 1); then, when max_image_long is not 0 and the
// longer side exceeds it, both sides times the 32-bit float factor
// max_image_long / longer side, rounded the same way, at least 1.
struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const ImageSize&, const ImageSize&) = default;
};
ImageSize model_view_size(float logical_width, float logical_height, std::uint32_t width, std::uint32_t height,
                          std::uint32_t max_image_long);

// Decodes any PNG (8/16-bit, RGB/RGBA/grey/grey+alpha/palette, interlaced) to 8-bit
// RGBA, or says why it cannot: bytes that are not a PNG, a damaged file, or an image
// whose RGBA form would exceed the decoder's 512 MiB (536870912 bytes) limit.
std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> png);

// Decodes every row of a PNG without keeping the image (the decoder's reused
// working memory only): its pixel size, or decode_png's message.
std::expected<ImageSize, std::string> check_png(std::span<const std::uint8_t> png);

}  // namespace cua
