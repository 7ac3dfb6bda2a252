#include "x11_connection.h"

#include <X11/Xlib.h>

#include <mutex>
#include <set>

namespace linux_desktop {
namespace {

std::mutex lost_mutex;
// Lost connections are never closed: XCloseDisplay, like any request, may wait
// for ever on the lock of a connection that broke while another thread held
// it. They stay listed (and allocated) for the life of the process.
std::set<Display*> lost_displays;

// Xlib's default handler ends the process itself; this one only returns, so
// that the connection's exit handler below is called instead.
int on_io_error(Display*) { return 0; }

// Called by Xlib in place of exit(); returning leaves the connection unusable.
void on_connection_lost(Display* display, void*) {
  std::lock_guard lock(lost_mutex);
  lost_displays.insert(display);
}

}  // namespace

Display* open_x_connection(const std::string& name) {
  static std::once_flag handler_set;
  std::call_once(handler_set, [] { XSetIOErrorHandler(on_io_error); });
  Display* display = XOpenDisplay(name.c_str());
  if (display != nullptr) XSetIOErrorExitHandler(display, on_connection_lost, nullptr);
  return display;
}

void close_x_connection(Display* display) {
  if (display == nullptr || x11_connection_lost(display)) return;
  XCloseDisplay(display);
}

bool x11_connection_lost(Display* display) {
  std::lock_guard lock(lost_mutex);
  return lost_displays.contains(display);
}

}  // namespace linux_desktop
