#include "screen/bgra.h"

#include <array>

#include "screen/png_writer.h"

namespace cua::screen {

namespace {

void bgra_row_to_rgba(const std::uint8_t* in, std::uint8_t* out, std::size_t row_bytes) {
  for (std::size_t i = 0; i < row_bytes; i += 4) {
    out[i] = in[i + 2];
    out[i + 1] = in[i + 1];
    out[i + 2] = in[i];
    out[i + 3] = in[i + 3];
  }
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ScreenError> encode_bgra_png(const std::uint8_t* bgra, std::uint32_t width,
                                                                      std::uint32_t height,
                                                                      std::size_t bytes_per_row) {
  auto writer = PngRgbaWriter::create(width, height);
  if (!writer) return std::unexpected(ScreenError::encode(writer.error()));
  const std::size_t row_bytes = std::size_t{width} * 4;
  // The writer reads the previous row while filtering the current one: two rows alternate.
  std::array<std::vector<std::uint8_t>, 2> rows{std::vector<std::uint8_t>(row_bytes),
                                                std::vector<std::uint8_t>(row_bytes)};
  const std::uint8_t* prev = nullptr;
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = rows[y % 2].data();
    bgra_row_to_rgba(bgra + y * bytes_per_row, row, row_bytes);
    writer->add_row(row, prev);
    prev = row;
  }
  auto png = writer->finish();
  if (!png) return std::unexpected(ScreenError::encode(png.error()));
  return std::move(*png);
}

RgbaImage bgra_to_rgba(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                       std::size_t bytes_per_row) {
  RgbaImage image;
  image.width = width;
  image.height = height;
  const std::size_t row_bytes = std::size_t{width} * 4;
  image.pixels.resize(row_bytes * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    bgra_row_to_rgba(bgra + y * bytes_per_row, image.pixels.data() + y * row_bytes, row_bytes);
  }
  return image;
}

}  // namespace cua::screen
