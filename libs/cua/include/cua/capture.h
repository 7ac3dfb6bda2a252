// Capturing an application's windows: one-shot window and region captures, and
// the persistent stream that serves repeated observations.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "cua/errors.h"
#include "cua/platform/value.h"
#include "cua/screen.h"

struct BQXPersistentCapture;

namespace cua {

// The window number of the process's layer-0 window whose bounds (points)
// lie nearest the rectangle: the sum of the four differences, the first of
// equals, and only when that sum is below 160.
std::optional<std::uint32_t> resolve_window_id(std::int32_t pid, double x, double y, double width, double height);

// One window: the window server's image, else the screenshot tool's PNG.
std::expected<Frame, ScreenError> capture_window(std::uint32_t window_id, double x, double y, double width,
                                                 double height);

// One window's pixels as the window server has them now, not encoded: for a
// picture that must be no older than the call.
std::expected<Frame, ScreenError> capture_window_pixels(std::uint32_t window_id, double x, double y, double width,
                                                        double height);

// The window's area grown to take in the menus and popups (windows above the
// normal layer) of the process that overlap it; none when it shows none.
std::optional<platform::Rect> area_with_popups(std::int32_t pid, const platform::Rect& window);

// The composited screen content of a rectangle in points.
std::expected<Frame, ScreenError> capture_region(double x, double y, double width, double height);

// A running stream of one application's windows inside a rectangle; frames
// come back at one pixel per point.
class PersistentApplicationCapture {
 public:
  static std::expected<PersistentApplicationCapture, ScreenError> start(std::int32_t pid, double x, double y,
                                                                        double width, double height);

  // The latest frame or, with require_newer, one newer than the last returned;
  // waits at most timeout_ms.
  std::expected<Frame, ScreenError> next_frame(std::uint32_t timeout_ms, bool require_newer);
  // The same frame with its pixels only (png left empty), for a caller that makes
  // the model view from them (model_view_from_pixels).
  std::expected<Frame, ScreenError> next_frame_pixels(std::uint32_t timeout_ms, bool require_newer);

  [[nodiscard]] std::int32_t pid() const { return pid_; }

 private:
  struct Destroy {
    void operator()(BQXPersistentCapture* capture) const;
  };
  PersistentApplicationCapture(BQXPersistentCapture* handle, std::int32_t pid) : handle_(handle), pid_(pid) {}

  std::unique_ptr<BQXPersistentCapture, Destroy> handle_;
  std::int32_t pid_ = 0;
};

}  // namespace cua
