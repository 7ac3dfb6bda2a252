// PNG files as the screenshot tool writes them: the decoder, the row check,
// the model view and the quality measures over one frame. The input is an
// 18-byte header (logical width, logical height and scale as little-endian
// floats, then pixel width, pixel height and the model image's cap as
// little-endian 16-bit numbers) followed by the PNG file. Like a captured
// frame, one whose PNG decodes carries the image's own pixel size.
#include <cstring>

#include "cua/screen.h"
#include "fuzz_support.h"

namespace {

constexpr std::size_t kHeaderBytes = 18;

template <class T>
T read_le(const std::uint8_t* at) {
  T value{};
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kHeaderBytes) return -1;
  cua::Frame frame;
  frame.logical_width = read_le<float>(data);
  frame.logical_height = read_le<float>(data + 4);
  frame.scale = read_le<float>(data + 8);
  frame.width = read_le<std::uint16_t>(data + 12);
  frame.height = read_le<std::uint16_t>(data + 14);
  const std::uint32_t max_image_long = read_le<std::uint16_t>(data + 16);
  frame.png.assign(data + kHeaderBytes, data + size);

  const auto image = cua::decode_png(frame.png);
  const auto checked = cua::check_png(frame.png);
  fuzz::require(image.has_value() == checked.has_value(), "check_png agrees with decode_png");
  if (image) {
    frame.width = image->width;
    frame.height = image->height;
    fuzz::require(checked->width == image->width && checked->height == image->height, "same pixel size");
    fuzz::require(image->pixels.size() == std::size_t{image->width} * image->height * 4, "RGBA size");
  } else {
    fuzz::require(image.error() == checked.error(), "same message");
  }

  const cua::ModelView view = frame.prepare_for_model(max_image_long);
  if (!image) fuzz::require(view.png == frame.png, "an undecodable PNG passes through unchanged");
  (void)frame.visual_detail_score();
  (void)frame.has_degraded_capture_content();
  (void)frame.has_large_uniform_content_region();
  return 0;
}
