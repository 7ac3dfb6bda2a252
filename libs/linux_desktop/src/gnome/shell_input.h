// Input through GNOME Shell's virtual pointer and keyboard (our extension's),
// sent after the target process's window is activated, as on X11.
#pragma once

#include <memory>

#include "cua/platform/input.h"
#include "shell_windows.h"

namespace linux_desktop {

class GnomeShellInput : public cua::platform::EventPoster {
 public:
  GnomeShellInput(std::shared_ptr<GnomeShell> shell, std::shared_ptr<GnomeShellWindows> windows)
      : shell_(std::move(shell)), windows_(std::move(windows)) {}

  bool post_mouse_click(std::int32_t pid, cua::platform::Point location, cua::platform::MouseButton button,
                        int click_count, std::span<const cua::platform::Modifier> modifiers) override;
  bool post_scroll(std::int32_t pid, cua::platform::Point location, int lines_down, int lines_right) override;
  bool post_drag(std::int32_t pid, cua::platform::Point from, cua::platform::Point to) override;
  std::optional<cua::platform::Point> pointer_location() override;
  bool warp_pointer(cua::platform::Point location) override;
  bool post_key(std::int32_t pid, const cua::platform::KeyCombination& key) override;
  bool post_text(std::int32_t pid, const std::string& utf8) override;
  bool post_appkit_event(std::int32_t, const cua::platform::AppKitEvent&) override { return false; }

 private:
  // The process's front window made the focused one; false when it has none.
  bool activate(std::int32_t pid);
  bool move(cua::platform::Point to);
  bool button(std::uint32_t number, bool pressed);
  bool key(unsigned long keysym, bool pressed);
  bool hold(std::span<const cua::platform::Modifier> modifiers, bool pressed);

  std::shared_ptr<GnomeShell> shell_;
  std::shared_ptr<GnomeShellWindows> windows_;
};

}  // namespace linux_desktop
