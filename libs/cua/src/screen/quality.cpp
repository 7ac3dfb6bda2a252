// Frame quality measures on a 96 x 96 thumbnail.
#include "screen/quality.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdlib>
#include <new>

#include "cua/screen.h"
#include "screen/function_ref.h"
#include "screen/png_reader.h"
#include "screen/resample.h"

namespace cua::screen {
namespace {

// Both sides come from the shared constant, which the fixed grid and band sizes further down
// depend on: 12 blocks of 8 pixels cover exactly 96.
constexpr std::uint32_t kSide = kThumbnailSide;
constexpr std::uint32_t kPixels = kSide * kSide;

// The image library's grey conversion: Rec. 709 weights in integers.
std::uint32_t rec709_luma(const std::uint8_t* px) {
  // The weights add up to 10000, so white stays at 255 and the result fits a byte. The division
  // truncates: pure red gives 2126 * 255 / 10000 = 54.
  return (2126u * px[0] + 7152u * px[1] + 722u * px[2]) / 10000u;
}

// The flags' luma: (54 R + 183 G + 19 B) >> 8.
std::uint32_t fast_luma(const std::uint8_t* px) { return (54u * px[0] + 183u * px[1] + 19u * px[2]) >> 8; }

// Subtracts the smaller from the larger because an unsigned difference below zero would wrap to a
// huge value and count as an edge.
std::uint32_t abs_diff(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : b - a; }

// Reduces the thumbnail to one luma byte per pixel, so the neighbour comparisons don't recompute
// it. The size isn't checked: the span must hold at least 96 * 96 * 4 bytes.
template <class Luma>
std::array<std::uint8_t, kPixels> luma_plane(std::span<const std::uint8_t> thumbnail, Luma luma) {
  std::array<std::uint8_t, kPixels> plane{};
  for (std::uint32_t i = 0; i < kPixels; ++i) plane[i] = static_cast<std::uint8_t>(luma(thumbnail.data() + 4 * i));
  return plane;
}

std::optional<std::vector<std::uint8_t>> make_thumbnail(std::uint32_t width, std::uint32_t height,
                                                        FunctionRef<const std::uint8_t*()> next_row,
                                                        FunctionRef<void(std::uint32_t)> hold_rows) {
  TriangleResampler resampler(width, height, kSide, kSide);
  // Has to come before run: the resampler keeps pointers to source rows instead of copies, so the
  // source must know first how many to keep valid.
  hold_rows(resampler.source_rows_held());
  std::vector<std::uint8_t> thumbnail(std::size_t{kPixels} * 4);
  std::uint8_t* out = thumbnail.data();
  const bool complete = resampler.run(next_row, [&](const std::uint8_t* row) {
    // The emitted row sits in a buffer the resampler reuses, so it is copied out before the next
    // rows overwrite it.
    std::memcpy(out, row, std::size_t{kSide} * 4);
    out += std::size_t{kSide} * 4;
  });
  if (!complete) return std::nullopt;
  return thumbnail;
}

std::optional<std::vector<std::uint8_t>> make_thumbnail(const Frame& frame) {
  // Captured pixels take precedence over the PNG. If they are present but malformed, the result is
  // empty and the PNG isn't tried.
  if (const auto& image = frame.pixels) {
    const std::size_t stride = std::size_t{image->width} * 4;
    // The row lambda below does plain pointer arithmetic, so the buffer must match width * 4 *
    // height exactly. Zero sizes would leave the resampler without a source sample.
    if (image->width == 0 || image->height == 0 || image->pixels.size() != stride * image->height) return std::nullopt;
    // Counts the rows handed out. They all stay in memory throughout, which is why the hold
    // callback for this source does nothing.
    std::uint32_t y = 0;
    return make_thumbnail(
        image->width, image->height,
        [&]() -> const std::uint8_t* { return y < image->height ? image->pixels.data() + stride * y++ : nullptr; },
        [](std::uint32_t) {});
  }
  auto reader = PngRowReader::open(frame.png);
  if (!reader) return std::nullopt;
  return make_thumbnail(reader->width(), reader->height(), [&] { return reader->next_row(); },
                        [&](std::uint32_t rows) { reader->hold_rows(rows); });
}

}  // namespace

// Running out of memory gives the same empty result as an unreadable frame, so callers have a
// single failure case to handle.
std::optional<std::vector<std::uint8_t>> quality_thumbnail(const Frame& frame) {
  try {
    return make_thumbnail(frame);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// Returns the share of neighbouring pixel pairs whose luma differs by more than 18. There are 2 *
// 96 * 95 = 18240 pairs, so one sharp vertical boundary across the full height scores 96 / 18240,
// about 0.005.
float detail_score_of(std::span<const std::uint8_t> thumbnail) {
  const auto grey = luma_plane(thumbnail, rec709_luma);
  std::uint32_t comparisons = 0;
  std::uint32_t edges = 0;
  for (std::uint32_t y = 0; y < kSide; ++y) {
    for (std::uint32_t x = 0; x < kSide; ++x) {
      const std::uint32_t l = grey[y * kSide + x];
      // Looking only left and up visits each adjacent pair once; the first column and first row
      // have no such neighbour.
      if (x >= 1) {
        ++comparisons;
        if (abs_diff(l, grey[y * kSide + x - 1]) > 18) ++edges;
      }
      if (y >= 1) {
        ++comparisons;
        if (abs_diff(l, grey[(y - 1) * kSide + x]) > 18) ++edges;
      }
    }
  }
  return static_cast<float>(edges) / static_cast<float>(std::max<std::uint32_t>(comparisons, 1));
}

bool degraded_content_of(std::span<const std::uint8_t> thumbnail) {
  constexpr std::uint32_t kGrid = 12;
  constexpr std::uint32_t kBlock = 8;
  const auto luma = luma_plane(thumbnail, fast_luma);
  std::array<std::uint16_t, kGrid * kGrid> blocks{};
  std::uint32_t comparisons = 0;
  std::uint32_t edges = 0;
  std::uint32_t colourful = 0;
  // An edge between two blocks is credited to the block of the current pixel, the right or lower
  // one of the pair.
  auto compare = [&](std::uint32_t a, std::uint32_t b, std::uint16_t& block) {
    ++comparisons;
    if (abs_diff(a, b) > 18) {
      ++edges;
      if (block != 0xFFFF) ++block;
    }
  };
  for (std::uint32_t y = 0; y < kSide; ++y) {
    for (std::uint32_t x = 0; x < kSide; ++x) {
      const std::uint8_t* px = thumbnail.data() + 4 * std::size_t{y * kSide + x};
      const std::uint8_t hi = std::max({px[0], px[1], px[2]});
      const std::uint8_t lo = std::min({px[0], px[1], px[2]});
      // The gap between the strongest and weakest channel measures colour, so greys of any
      // brightness do not count.
      if (hi - lo > 15) ++colourful;
      // Maps a pixel to its block: x = 20, y = 9 gives 1 * 12 + 2 = 14.
      std::uint16_t& block = blocks[(y / kBlock) * kGrid + x / kBlock];
      const std::uint32_t l = luma[y * kSide + x];
      if (x >= 1) compare(l, luma[y * kSide + x - 1], block);
      if (y >= 1) compare(l, luma[(y - 1) * kSide + x], block);
    }
  }
  const auto busy = static_cast<std::uint32_t>(std::count_if(blocks.begin(), blocks.end(), [](std::uint16_t c) { return c > 3; }));
  const float busy_ratio = static_cast<float>(busy) / static_cast<float>(kGrid * kGrid);
  const float edge_ratio = static_cast<float>(edges) / static_cast<float>(std::max<std::uint32_t>(comparisons, 1));
  const float colour_ratio = static_cast<float>(colourful) / static_cast<float>(kPixels);
  // All three must hold: at most 36 of the 144 blocks with four or more edges, at most 364 edges
  // in 18240 pairs, and at most 18 colourful pixels in 9216. One lively measure is enough to clear
  // the flag.
  return busy_ratio <= 0.25f && edge_ratio < 0.02f && colour_ratio < 0.002f;
}

// Detects a nearly flat content band beneath a top band that still shows structure. Edges are
// counted separately per band, with a lower threshold of 12.
bool large_uniform_region_of(std::span<const std::uint8_t> thumbnail) {
  constexpr std::uint32_t kTopRows = 18;  // rows 0..17; the content band is rows 18..95
  const auto luma = luma_plane(thumbnail, fast_luma);
  // The extremes start inverted so that the first content pixel sets both.
  std::uint32_t content_min = 255;
  std::uint32_t content_max = 0;
  std::uint32_t top_comparisons = 0;
  std::uint32_t top_edges = 0;
  std::uint32_t content_comparisons = 0;
  std::uint32_t content_edges = 0;
  for (std::uint32_t y = 0; y < kSide; ++y) {
    const bool top = y < kTopRows;
    for (std::uint32_t x = 0; x < kSide; ++x) {
      const std::uint32_t l = luma[y * kSide + x];
      if (!top) {
        content_min = std::min(content_min, l);
        content_max = std::max(content_max, l);
      }
      if (x >= 1) {
        const bool edge = abs_diff(l, luma[y * kSide + x - 1]) > 12;
        (top ? top_comparisons : content_comparisons) += 1;
        (top ? top_edges : content_edges) += edge ? 1 : 0;
      }
      // The vertical comparison between rows 17 and 18 belongs to neither band.
      if (y >= 1 && y != kTopRows) {
        const bool edge = abs_diff(l, luma[(y - 1) * kSide + x]) > 12;
        (top ? top_comparisons : content_comparisons) += 1;
        (top ? top_edges : content_edges) += edge ? 1 : 0;
      }
    }
  }
  const std::uint32_t range = content_max > content_min ? content_max - content_min : 0;
  const float content_ratio =
      static_cast<float>(content_edges) / static_cast<float>(std::max<std::uint32_t>(content_comparisons, 1));
  const float top_ratio = static_cast<float>(top_edges) / static_cast<float>(std::max<std::uint32_t>(top_comparisons, 1));
  // The content band has 14802 pairs, so at most 37 may be edges. The top band has 3342, so it
  // needs at least 41 edges even when the content has none. A wholly blank frame therefore returns
  // false.
  return range <= 16 && content_ratio < 0.0025f && top_ratio > content_ratio + 0.012f;
}

}  // namespace cua::screen

namespace cua {

// Each of these three methods builds its own thumbnail, so calling all of them repeats the
// decoding and resizing.
float Frame::visual_detail_score() const {
  const auto thumbnail = screen::quality_thumbnail(*this);
  return thumbnail ? screen::detail_score_of(*thumbnail) : 0.0f;
}

// A frame that yields no thumbnail counts as degraded, in line with its detail score of 0.
bool Frame::has_degraded_capture_content() const {
  const auto thumbnail = screen::quality_thumbnail(*this);
  return thumbnail ? screen::degraded_content_of(*thumbnail) : true;
}

bool Frame::has_large_uniform_content_region() const {
  const auto thumbnail = screen::quality_thumbnail(*this);
  return thumbnail ? screen::large_uniform_region_of(*thumbnail) : true;
}

}  // namespace cua
