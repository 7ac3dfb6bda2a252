// The window server's window list and images (CGWindowListCopyWindowInfo,
// CGWindowListCreateImage).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cua/platform/value.h"

namespace cua::platform {

namespace window_list {
inline constexpr std::uint32_t kOptionAll = 0;
inline constexpr std::uint32_t kOptionOnScreenOnly = 1;
inline constexpr std::uint32_t kOptionIncludingWindow = 8;
inline constexpr std::uint32_t kNullWindowID = 0;
}  // namespace window_list

namespace window_image {
inline constexpr std::uint32_t kDefault = 0;
inline constexpr std::uint32_t kBoundsIgnoreFraming = 0x1;
inline constexpr std::uint32_t kNominalResolution = 0x10;
}  // namespace window_image

// kCGWindowBounds: each key may be missing from the dictionary.
struct WindowBounds {
  std::optional<double> x, y, width, height;
  friend bool operator==(const WindowBounds&, const WindowBounds&) = default;
};

// One window-list dictionary; a missing key is empty.
struct WindowRecord {
  std::optional<double> owner_pid;  // kCGWindowOwnerPID
  std::optional<double> layer;      // kCGWindowLayer
  std::optional<double> number;     // kCGWindowNumber
  std::optional<WindowBounds> bounds;
  std::optional<std::string> owner_name;  // kCGWindowOwnerName
  std::optional<std::string> name;        // kCGWindowName
  std::optional<bool> on_screen;          // kCGWindowIsOnscreen
  friend bool operator==(const WindowRecord&, const WindowRecord&) = default;
};

// A CGImage: rows bytes_per_row apart, pixels in B, G, R, A order. `data` is
// empty when the image's data provider yields nothing.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bytes_per_row = 0;
  std::optional<std::vector<std::uint8_t>> data;
};

class WindowServer {
 public:
  virtual ~WindowServer() = default;
  // Front to back; empty when the window server returns no list.
  virtual std::optional<std::vector<WindowRecord>> copy_window_info(
      std::uint32_t list_option, std::uint32_t relative_window) = 0;
  // `bounds` in global points; empty when no image comes back.
  virtual std::optional<Image> create_image(const Rect& bounds, std::uint32_t list_option,
                                            std::uint32_t window_id,
                                            std::uint32_t image_option) = 0;
};

}  // namespace cua::platform
