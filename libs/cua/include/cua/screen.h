// Screen capture records, the model image and frame quality measures.
#pragma once

#include <cstdint>
#include <expected>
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

struct Frame {
  std::vector<std::uint8_t> png;  // 8-bit RGBA PNG
  std::uint32_t width = 0;        // pixels
  std::uint32_t height = 0;
  float logical_width = 0;        // points
  float logical_height = 0;
  float scale = 0;                // pixels per point

  // The image the model receives: point size, capped to max_image_long (0 = no cap).
  [[nodiscard]] ModelView prepare_for_model(std::uint32_t max_image_long) const;
  [[nodiscard]] float visual_detail_score() const;
  [[nodiscard]] bool has_degraded_capture_content() const;
  [[nodiscard]] bool has_large_uniform_content_region() const;
};

// Tightly packed 8-bit RGBA rows to a PNG (fast compression, adaptive filters).
std::expected<std::vector<std::uint8_t>, ScreenError> encode_rgba_png(
    std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height);

}  // namespace cua
