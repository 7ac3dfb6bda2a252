// What the desktop backend asks of the window system it runs on, whichever
// it is: an X11 server (Xlib, the window manager's EWMH lists) or GNOME Shell
// on Wayland (our extension on the session bus). The accessibility bus is
// the same on both; only windows, their pixels and their places differ.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cua/platform/value.h"
#include "cua/platform/windows.h"

namespace linux_desktop {

struct ClientWindow {
  std::uint32_t id = 0;  // the window's number for as long as it lives
  std::int32_t pid = 0;  // 0 when unknown
  std::string title;
  std::string wm_instance, wm_class;
  std::string gtk_application_id;  // or, on GNOME, the desktop entry the shell matched it with
  cua::platform::Rect bounds;  // the window's frame (X11: the client area) in screen coordinates
  cua::platform::Rect buffer;  // what the client draws, shadows included; on X11 the bounds
  bool mapped = false;
  bool minimized = false;
  bool above = false;   // kept above the others: a floating layer
  bool dialog = false;  // a dialog, or a window kept above another of its own
  // Its toolkit counts element places from the window, not knowing where it
  // lies (a Wayland client); else from the screen.
  bool relative_extents = false;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // Managed windows, front to back.
  virtual std::vector<ClientWindow> clients_front_to_back() = 0;
  // The same for one process's windows only.
  virtual std::vector<ClientWindow> clients_of(std::int32_t pid) = 0;
  // Menus, popovers and tooltips, front to back.
  virtual std::vector<ClientWindow> popups_front_to_back() = 0;
  virtual std::optional<std::uint32_t> active_window() = 0;
  virtual std::optional<ClientWindow> client(std::uint32_t id) = 0;
  virtual cua::platform::Rect screen_bounds() = 0;
  // The pixels of `window` (the whole screen when 0) under `screen_area` as
  // opaque BGRA; empty when the window is gone, hidden or outside the area.
  virtual std::optional<cua::platform::Image> grab(std::uint32_t window, const cua::platform::Rect& screen_area) = 0;
  // Where the system is reached: a display name or a bus address.
  virtual const std::string& name() const = 0;
  // The least time between two grabs of a capture stream: where each grab
  // costs the window system real work, a stream must not take it all.
  virtual std::chrono::milliseconds least_grab_interval() const { return std::chrono::milliseconds(0); }
  // The system has gone; nothing on it works any more.
  virtual bool lost() = 0;
};

}  // namespace linux_desktop
