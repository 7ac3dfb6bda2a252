// The project's one PNG writer: 8-bit RGBA, non-interlaced, no ancillary chunks,
// adaptive per-row filter choice, zlib stream from a fast deflate, written chunk by
// chunk (signature, IHDR, IDAT, IEND).
//
// Rows are pushed in order, so a producer (the model-view resampler) can stream
// into it without building the whole image first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "screen/scratch.h"
#include "screen/zlib_codec.h"

namespace cua::screen {

// The filter types of PNG filter method 0.
enum class PngFilter : std::uint8_t { None = 0, Sub = 1, Up = 2, Average = 3, Paeth = 4 };

// Filters one RGBA row with every filter type and writes the one whose output has the
// smallest sum of absolute values (bytes read as signed), lowest type on ties, as the
// filter type byte followed by the filtered bytes: out holds 1 + row.size() bytes.
// prev is the unfiltered previous row, or empty for the first row.
// scratch must hold at least 4 * row.size() bytes.
PngFilter filter_row_adaptive(std::span<const std::uint8_t> row, std::span<const std::uint8_t> prev,
                              std::uint8_t* out, std::uint8_t* scratch);

class PngRgbaWriter {
 public:
  // Width and height must be 1 .. 2^31 - 1 (PNG's limits).
  static std::expected<PngRgbaWriter, std::string> create(std::uint32_t width, std::uint32_t height);

  // Row y (in order 0, 1, ...): width * 4 bytes. prev is row y - 1 as passed before
  // (still valid), or nullptr for row 0.
  void add_row(const std::uint8_t* row, const std::uint8_t* prev);

  // After the last row: the complete PNG file.
  std::expected<std::vector<std::uint8_t>, std::string> finish();

  [[nodiscard]] std::uint32_t width() const { return width_; }
  [[nodiscard]] std::uint32_t height() const { return height_; }

 private:
  PngRgbaWriter(std::uint32_t width, std::uint32_t height);
  std::expected<std::vector<std::uint8_t>, std::string> assemble();
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t next_row_ = 0;
  std::size_t filtered_size_;                   // height * (1 + width * 4)
  ScratchLease filtered_;                       // the zlib input: filter type byte + filtered row, per row
  std::unique_ptr<std::uint8_t[]> scratch_;     // the four candidate filterings of one row
  std::unique_ptr<StripDeflater> deflater_;     // compresses finished strips of filtered_ meanwhile
};

// Whole-image convenience over PngRgbaWriter.
std::expected<std::vector<std::uint8_t>, std::string> write_png_rgba(std::span<const std::uint8_t> rgba,
                                                                     std::uint32_t width, std::uint32_t height);

}  // namespace cua::screen
