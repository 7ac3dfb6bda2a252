// X connections that outlive their server. Xlib ends the whole process when a
// connection breaks (XIOErrorHandler); connections opened here are only marked
// lost instead, every later call on them fails quietly, and the backend that
// owns them reports itself lost so that a long-lived process can reconnect.
#pragma once

#include <string>

typedef struct _XDisplay Display;  // NOLINT: Xlib's own spelling

namespace linux_desktop {

// XOpenDisplay, with the process-ending exit handler replaced; nullptr on failure.
Display* open_x_connection(const std::string& name);
// XCloseDisplay of a connection opened above; a lost one is left as it is.
void close_x_connection(Display* display);
// Whether this connection's server has gone.
bool x11_connection_lost(Display* display);

}  // namespace linux_desktop
