// Linear (triangle) resampling of 8-bit RGBA images, defined the way the common image
// library does it so that quality scores agree within rounding: separable, the vertical
// pass first into a 32-bit float intermediate, then the horizontal pass, which clamps to
// 0..255 and rounds to nearest.
//
// On an axis of source length n and target length m: ratio = n / m, scale = max(ratio, 1),
// support = scale; output o has centre (o + 0.5) * ratio; its taps are the source indices
// left <= i < right with left = floor(centre - support) clamped to [0, n - 1] and
// right = ceil(centre + support) clamped to [left + 1, n]; tap i weighs
// max(0, 1 - |(i - centre + 0.5) / scale|), normalised by the sum of the weights.
// All of it in 32-bit float, in this order. Taps of weight 0 are dropped (adding 0 to a
// sum changes nothing).
//
// The resampler streams: it pulls source rows in order and emits output rows in order,
// holding only the source rows that the current output row needs.
#pragma once

#include <cstdint>
#include <vector>

#include "screen/function_ref.h"

namespace cua::screen {

struct AxisTaps {
  std::vector<std::uint32_t> first;   // first source index of output o
  std::vector<std::uint32_t> count;   // number of taps of output o (at least 1)
  std::vector<std::uint32_t> offset;  // index of output o's first weight in weights
  std::vector<float> weights;
  std::uint32_t max_count = 0;
};

AxisTaps triangle_taps(std::uint32_t source_length, std::uint32_t target_length);

class TriangleResampler {
 public:
  // Both sizes at least 1 on each axis.
  TriangleResampler(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t target_width,
                    std::uint32_t target_height);

  // How many of the most recently pulled source rows must stay valid at once.
  [[nodiscard]] std::uint32_t source_rows_held() const { return vertical_.max_count; }

  // Pulls source rows (source_width * 4 bytes each, top to bottom; each must stay valid
  // until source_rows_held() further rows have been pulled) and emits every output row
  // (target_width * 4 bytes) in order. An emitted row stays valid until the row after the
  // next one is emitted, so a consumer may keep the previous row. Returns false, emitting
  // nothing more, when the source runs dry (returns nullptr).
  bool run(FunctionRef<const std::uint8_t*()> next_source_row, FunctionRef<void(const std::uint8_t*)> emit_row);

 private:
  std::uint32_t source_width_;
  std::uint32_t source_height_;
  std::uint32_t target_width_;
  std::uint32_t target_height_;
  AxisTaps horizontal_;
  AxisTaps vertical_;
};

// Whole-image convenience: a tightly packed RGBA image to a new size.
std::vector<std::uint8_t> resize_rgba(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                                      std::uint32_t target_width, std::uint32_t target_height);

}  // namespace cua::screen
