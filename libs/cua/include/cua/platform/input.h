// Events posted to one process (CGEventPostToPid), and the shared pointer
// they may move.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cua/platform/value.h"

namespace cua::platform {

// kCGMouseButtonLeft, kCGMouseButtonRight, kCGMouseButtonCenter.
enum class MouseButton { Left, Right, Middle };

enum class Modifier { Command, Shift, Option, Control };

// A key with its modifiers, e.g. cmd+a is {"a", {Command}}. Keys are lower-case
// characters or names such as "return", "tab", "delete", "escape".
struct KeyCombination {
  std::string key;
  std::vector<Modifier> modifiers;
};

// NSEvent otherEventWithType:location:modifierFlags:timestamp:windowNumber:
// context:subtype:data1:data2: at location zero with no flags.
struct AppKitEvent {
  std::int64_t type = 0;
  std::int16_t subtype = 0;
  std::int64_t window_number = 0;
  std::int64_t data1 = 0;
  std::int64_t data2 = 0;
};

namespace appkit_event {
inline constexpr std::int64_t kTypeAppKitDefined = 13;
inline constexpr std::int64_t kTypeSystemDefined = 14;
inline constexpr std::int64_t kTypeApplicationDefined = 15;
inline constexpr std::int64_t kTypePeriodic = 16;
inline constexpr std::int64_t kTypeCursorUpdate = 17;
inline constexpr std::int64_t kType21 = 21;
inline constexpr std::int16_t kSubtypeApplicationDeactivated = 2;
}  // namespace appkit_event

class EventPoster {
 public:
  virtual ~EventPoster() = default;
  // Each returns false when no event could be made or posted.
  // CGEventCreateMouseEvent down and up click_count times (kCGMouseEventClickState
  // counting up), the modifiers held as the events' flags.
  virtual bool post_mouse_click(std::int32_t pid, Point location, MouseButton button, int click_count,
                                std::span<const Modifier> modifiers) = 0;
  // CGEventCreateScrollWheelEvent in lines at location; positive lines scroll
  // the content down (toward its end) and right.
  virtual bool post_scroll(std::int32_t pid, Point location, int lines_down, int lines_right) = 0;
  // CGEventCreateMouseEvent: left button down at from, dragged to to, up there.
  virtual bool post_drag(std::int32_t pid, Point from, Point to) = 0;
  // CGEventGetLocation(CGEventCreate(NULL)); empty when there is no pointer.
  virtual std::optional<Point> pointer_location() = 0;
  // CGWarpMouseCursorPosition: moves the pointer without an event.
  virtual bool warp_pointer(Point location) = 0;
  virtual bool post_key(std::int32_t pid, const KeyCombination& key) = 0;
  // Text typed as key events (CGEventKeyboardSetUnicodeString).
  virtual bool post_text(std::int32_t pid, const std::string& utf8) = 0;
  virtual bool post_appkit_event(std::int32_t pid, const AppKitEvent& event) = 0;
};

}  // namespace cua::platform
