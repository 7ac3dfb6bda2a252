// The module's side of the persistent stream: owns one boundary handle and
// turns its raw B, G, R, A frames into RGBA pixels and PNG frames.
#include <string>

#include "cua/capture.h"
#include "cua/native/capture.h"
#include "screen/bgra.h"

namespace cua {

void PersistentApplicationCapture::Destroy::operator()(BQXPersistentCapture* capture) const {
  bqx_sck_capture_destroy(capture);
}

std::expected<PersistentApplicationCapture, ScreenError> PersistentApplicationCapture::start(
    std::int32_t pid, double x, double y, double width, double height) {
  char* error = nullptr;
  BQXPersistentCapture* handle = bqx_sck_application_capture_create(pid, x, y, width, height, &error);
  if (handle == nullptr) {
    // error belongs to the boundary, so its text is copied into message before the free; the fixed
    // text serves when none was set.
    std::string message = error != nullptr ? error : "ScreenCaptureKit application stream could not be created";
    bqx_sck_error_free(error);
    return std::unexpected(ScreenError::capture(std::move(message)));
  }
  bqx_sck_error_free(error);
  return PersistentApplicationCapture(handle, pid);
}

// Gets the pixels from next_frame_pixels and encodes them, so the frame returned carries both; an
// encoding failure discards the frame.
std::expected<Frame, ScreenError> PersistentApplicationCapture::next_frame(std::uint32_t timeout_ms,
                                                                           bool require_newer) {
  auto frame = next_frame_pixels(timeout_ms, require_newer);
  if (!frame) return frame;
  auto png = encode_rgba_png(frame->pixels->pixels, frame->width, frame->height);
  if (!png) return std::unexpected(png.error());
  frame->png = std::move(*png);
  return frame;
}

std::expected<Frame, ScreenError> PersistentApplicationCapture::next_frame_pixels(std::uint32_t timeout_ms,
                                                                                  bool require_newer) {
  std::uint8_t* bytes = nullptr;
  std::size_t length = 0;
  std::uint32_t width = 0, height = 0;
  // The outputs start as null and zero, so a call that fails without filling them still leaves
  // values the checks below can judge.
  const std::int32_t status =
      bqx_sck_capture_copy_frame(handle_.get(), timeout_ms, require_newer, &bytes, &length, &width, &height);
  // Owns the boundary's buffer from here on, whatever the outcome.
  const std::unique_ptr<std::uint8_t, decltype(&bqx_sck_bytes_free)> owned(bytes, &bqx_sck_bytes_free);
  // A copied status alone is not enough: a null buffer or a zero side is treated as a failed
  // capture too.
  if (status != BQX_SCK_FRAME_COPIED || bytes == nullptr || width == 0 || height == 0) {
    return std::unexpected(ScreenError::capture("ScreenCaptureKit stream returned status " + std::to_string(status)));
  }
  // Widened before multiplying so the product is not taken in 32 bits; 100 x 50 pixels need 20000
  // bytes. Exact equality rules out row padding, which the stride passed below relies on.
  const std::size_t expected = std::size_t{width} * height * 4;
  if (length != expected) {
    return std::unexpected(ScreenError::capture("ScreenCaptureKit frame has " + std::to_string(length) +
                                                " bytes, expected " + std::to_string(expected)));
  }
  Frame frame;
  frame.pixels = std::make_shared<const RgbaImage>(screen::bgra_to_rgba(bytes, width, height, std::size_t{width} * 4));
  frame.width = width;
  frame.height = height;
  // Logical and pixel size are equal, so model_view_size shrinks such a frame only when its long
  // side exceeds max_image_long.
  frame.logical_width = static_cast<float>(width);
  frame.logical_height = static_cast<float>(height);
  frame.scale = 1.0f;
  return frame;
}

}  // namespace cua
