// GNOME Shell's windows as our extension lists them: every window of the
// session with its place (which no Wayland client knows), and its pixels from
// the compositor's own drawing of it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "cua/screen.h"
#include "shell_extension.h"
#include "window_system.h"

namespace linux_desktop {

// One window as the extension describes it.
struct ShellWindow {
  std::uint64_t id = 0;
  ClientWindow client;
  std::string type;  // Meta.WindowType's name: "NORMAL", "DIALOG", "POPUP_MENU", ...
  bool focused = false;
  bool popup = false;  // a menu, popover, tooltip or combo list: over every other window
};

// The extension's window list (the body of a Windows reply), front to back;
// windows of kinds no one acts on (the desktop, docks, drag icons) left out.
std::vector<ShellWindow> read_shell_windows(GVariant* body);

// Rows of RGB or RGBA pixels (straight alpha) whose top-left pixel lies at
// `origin` on the screen: a window's buffer as the extension sends it, or a
// decoded image of the screen. A view: the bytes belong to the caller.
struct PlacedPixels {
  cua::platform::Point origin;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  std::uint32_t channels = 4;
  std::span<const std::uint8_t> bytes;
};

// A WindowPixels reply's pixels, read into `storage` from the file it hands
// over; empty when its sizes do not describe that file's bytes, or it hands
// over anything but a file.
std::optional<PlacedPixels> read_window_pixels(const Reply& reply, std::vector<std::uint8_t>& storage);

// The part of the pixels that lies in `area` (screen coordinates), as opaque
// BGRA; empty when they do not meet.
std::optional<cua::platform::Image> crop_to_area(const PlacedPixels& pixels, const cua::platform::Rect& area);

class GnomeShellWindows : public WindowSystem {
 public:
  explicit GnomeShellWindows(std::shared_ptr<GnomeShell> shell) : shell_(std::move(shell)) {}

  std::vector<ClientWindow> clients_front_to_back() override;
  std::vector<ClientWindow> clients_of(std::int32_t pid) override;
  std::vector<ClientWindow> popups_front_to_back() override;
  std::optional<std::uint32_t> active_window() override;
  std::optional<ClientWindow> client(std::uint32_t id) override;
  cua::platform::Rect screen_bounds() override;
  std::optional<cua::platform::Image> grab(std::uint32_t window, const cua::platform::Rect& screen_area) override;
  const std::string& name() const override { return shell_->address(); }
  // The shell makes each picture on its main thread, the one that draws the
  // desktop: about 6 ms here (three copies of the window's pixels), and a
  // collection of its garbage after them.
  std::chrono::milliseconds least_grab_interval() const override { return std::chrono::milliseconds(250); }
  bool lost() override { return shell_->closed(); }

  // The shell's id of a window by its number; empty when it is not listed now.
  std::optional<std::uint64_t> shell_id(std::uint32_t number);

 private:
  std::optional<cua::platform::Image> grab_window(std::uint32_t window, const cua::platform::Rect& screen_area);
  std::optional<cua::platform::Image> grab_screen(const cua::platform::Rect& screen_area);
  // An answer as last read, kept until the shell signals a change.
  template <class T>
  struct Kept {
    std::optional<T> value;
    std::uint64_t generation = 0;
  };
  // `method`'s answer, its body read by `read`; a default value when the shell refuses.
  template <class T, class Read>
  T kept(Kept<T>& slot, const char* method, Read read);
  std::vector<ShellWindow> windows();

  std::shared_ptr<GnomeShell> shell_;
  std::mutex mutex_;
  Kept<std::vector<ShellWindow>> windows_;
  Kept<cua::platform::Rect> screen_;
};

}  // namespace linux_desktop
