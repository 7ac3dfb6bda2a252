// Input through the XTest extension: clicks at global points, key combinations
// and typed text, sent after the target process's window is made active so the
// events reach it rather than whatever had the focus.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cua/platform/input.h"
#include "keysyms.h"
#include "x11_display.h"

namespace linux_desktop {

class XTestInput : public cua::platform::EventPoster {
 public:
  static std::expected<std::unique_ptr<XTestInput>, std::string> open(std::shared_ptr<X11Display> display);
  ~XTestInput() override;
  XTestInput(const XTestInput&) = delete;
  XTestInput& operator=(const XTestInput&) = delete;

  bool post_mouse_click(std::int32_t pid, cua::platform::Point location, cua::platform::MouseButton button,
                        int click_count, std::span<const cua::platform::Modifier> modifiers) override;
  // Wheel buttons 4-7, one press per line.
  bool post_scroll(std::int32_t pid, cua::platform::Point location, int lines_down, int lines_right) override;
  bool post_drag(std::int32_t pid, cua::platform::Point from, cua::platform::Point to) override;
  // XQueryPointer on the root window; XWarpPointer moves it.
  std::optional<cua::platform::Point> pointer_location() override;
  bool warp_pointer(cua::platform::Point location) override;
  bool post_key(std::int32_t pid, const cua::platform::KeyCombination& key) override;
  bool post_text(std::int32_t pid, const std::string& utf8) override;
  // AppKit's own events have no X11 counterpart.
  bool post_appkit_event(std::int32_t, const cua::platform::AppKitEvent&) override { return false; }

 private:
  struct Connection;
  XTestInput(std::shared_ptr<X11Display> display, std::unique_ptr<Connection> connection);
  // `pointer`: a window that takes no keyboard focus (a clock) still takes the pointer.
  bool activate(std::int32_t pid, bool pointer = false);
  // Key codes of the modifiers, each once; empty when one has no key.
  std::optional<std::vector<unsigned char>> modifier_codes(std::span<const cua::platform::Modifier> modifiers);

  std::shared_ptr<X11Display> display_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace linux_desktop
