// Events posted to one process (CGEventPostToPid).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cua/platform/value.h"

namespace cua::platform {

enum class MouseButton { Left, Right };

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
  virtual bool post_mouse_click(std::int32_t pid, Point location, MouseButton button,
                                int click_count) = 0;
  virtual bool post_key(std::int32_t pid, const KeyCombination& key) = 0;
  // Text typed as key events (CGEventKeyboardSetUnicodeString).
  virtual bool post_text(std::int32_t pid, const std::string& utf8) = 0;
  virtual bool post_appkit_event(std::int32_t pid, const AppKitEvent& event) = 0;
};

}  // namespace cua::platform
