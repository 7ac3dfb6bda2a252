// The project's one PNG decoder entry. Every PNG a system tool may write decodes
// (8/16-bit, RGB/RGBA/grey/grey+alpha/palette, interlaced) through libspng; the common
// 8-bit non-interlaced RGB/RGBA file takes a faster path of its own: the joined IDAT
// data inflated once with libdeflate, then unfiltered row by row in place.
//
// Rows come out as 8-bit RGBA, top to bottom, so the model view can resample while it
// decodes without holding a second full-size image.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "screen/scratch.h"

namespace cua::screen {

// The decoder's allocation limit: the decoded image as 8-bit RGBA may take at most this
// many bytes (512 MiB), checked from the header before anything is allocated.
inline constexpr std::uint64_t kDecodeLimitBytes = 536870912;

class PngRowReader {
 public:
  // Parses the file and decodes (the fast path: inflates) its image data.
  static std::expected<PngRowReader, std::string> open(std::span<const std::uint8_t> png);

  // How many of the most recently returned rows must stay valid at once (default 1).
  // Call before the first next_row().
  void hold_rows(std::uint32_t count);

  [[nodiscard]] std::uint32_t width() const { return width_; }
  [[nodiscard]] std::uint32_t height() const { return height_; }

  // The next row as width * 4 bytes of RGBA, or nullptr after the last row. A row stays
  // valid until hold_rows() further rows have been read.
  const std::uint8_t* next_row();

  // All remaining rows as one tightly packed RGBA image (reuses the reader's memory where
  // it can); the reader is spent afterwards.
  std::vector<std::uint8_t> take_image();

 private:
  enum class Mode : std::uint8_t { FastRgba, FastRgb, Full };
  PngRowReader() = default;
  static std::expected<PngRowReader, std::string> open_checked(std::span<const std::uint8_t> png);

  Mode mode_ = Mode::Full;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t next_ = 0;
  std::uint32_t retain_ = 1;
  ScratchLease scanlines_;                     // Fast: filtered scanlines, unfiltered in place
  std::vector<std::uint8_t> image_;            // Full: the decoded RGBA image
  std::vector<std::uint8_t> ring_;  // FastRgb: the last `retain` rows expanded to RGBA
};

}  // namespace cua::screen
