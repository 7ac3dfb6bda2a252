// One connection to an X11 display: the window manager's client list and
// stacking order (EWMH), window properties, the active window, and pixels.
// Every member takes the connection's lock, so one display serves many threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cua/platform/value.h"
#include "cua/platform/windows.h"
#include "window_system.h"

typedef struct _XDisplay Display;  // NOLINT: Xlib's own spelling

namespace linux_desktop {

class X11Display : public WindowSystem {
 public:
  static std::expected<std::shared_ptr<X11Display>, std::string> open(const std::string& name);
  ~X11Display() override;
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;

  // Managed windows, front to back (_NET_CLIENT_LIST_STACKING reversed).
  std::vector<ClientWindow> clients_front_to_back() override;
  // The same for one process's windows only; the others cost one request each.
  std::vector<ClientWindow> clients_of(std::int32_t pid) override;
  // Menus, popovers and tooltips: mapped override-redirect windows, which the
  // window manager never lists, front to back.
  std::vector<ClientWindow> popups_front_to_back() override;
  std::optional<std::uint32_t> active_window() override;
  std::optional<ClientWindow> client(std::uint32_t id) override;
  // Asks the window manager to activate `window` (_NET_ACTIVE_WINDOW, as a
  // pager asks: honoured without focus-stealing checks).
  void request_activation(std::uint32_t window);
  // Maps `window`; a minimized (iconic) window is shown again (ICCCM 4.1.4).
  void map(std::uint32_t window);
  // A string property of the root window (AT_SPI_BUS).
  std::optional<std::string> root_string_property(const char* name);
  cua::platform::Rect screen_bounds() override;
  // The pixels of `window` (the root when 0) under `screen_area` (root
  // coordinates) as opaque BGRA, through shared memory when the server offers
  // it; empty when the window is gone, unmapped or outside the area.
  std::optional<cua::platform::Image> grab(std::uint32_t window, const cua::platform::Rect& screen_area) override;
  const std::string& name() const override { return name_; }
  // Only GTK 4 places its elements relative to their window on X11.
  // The server has gone; nothing on this connection works any more.
  bool lost() override;

 private:
  X11Display(Display* display, std::string name);
  std::optional<ClientWindow> describe(unsigned long window);
  // The window lists as last read; kept until the server tells of a change.
  const std::vector<ClientWindow>& clients();
  const std::vector<ClientWindow>& popups();
  // Forgets what was read of the windows when any of them (or the root's
  // properties and children) changed since: one round trip instead of a dozen
  // per window.
  void forget_if_changed();
  // Takes the queued change notices; any forgets what was read.
  void take_change_notices();
  std::optional<std::string> string_property(unsigned long window, const char* name,
                                             const char* type);

  struct Shm;
  std::mutex mutex_;
  Display* display_;
  bool watching_root_ = false;
  std::optional<std::vector<ClientWindow>> clients_read_, popups_read_;
  std::optional<std::optional<std::uint32_t>> active_read_;
  std::unique_ptr<Shm> shm_;
  std::string name_;
};

}  // namespace linux_desktop
