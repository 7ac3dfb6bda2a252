/*
 * Lists windows, reads their properties and grabs their pixels over one X connection. The query
 * and request methods take mutex_ and give an empty answer, or do nothing, once the connection is
 * lost. The window lists and the active window are cached: forget_if_changed() syncs with the
 * server and drops the caches if any event has arrived, so clients() and popups() are called after
 * it and under the same lock. Both build their entries with describe(). grab() copies pixels
 * through a reused shared-memory image where it can and over the socket otherwise.
 */
#include "x11_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <iterator>

#include "x11_connection.h"

namespace linux_desktop {
namespace {

std::atomic<int> g_last_x_error{0};

// Xlib ends the process on a protocol error by default; a window that vanished
// between two requests is an ordinary event here.
int remember_x_error(Display*, XErrorEvent* event) {
  g_last_x_error.store(event->error_code);
  return 0;
}

// Xlib keeps one error handler for the whole process, not one per connection, so it is set once
// however many displays are opened.
void install_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(remember_x_error); });
}

// The data of one property, freed with XFree.
struct Property {
  unsigned char* data = nullptr;
  unsigned long count = 0;
  int format = 0;
  ~Property() {
    if (data != nullptr) XFree(data);
  }
};

// Reads at most 65536 4-byte units, that is 262144 bytes; what lies beyond is left out without
// notice. Callers must still check the format, and the count where they need a value, before using
// the data.
bool read_property(Display* d, Window w, Atom property, Atom type, Property& out) {
  Atom actual_type = None;
  unsigned long remaining = 0;
  const int status = XGetWindowProperty(d, w, property, 0, 1 << 16, False, type, &actual_type,
                                        &out.format, &out.count, &remaining, &out.data);
  return status == Success && out.data != nullptr && actual_type != None;
}

std::vector<Window> window_list(Display* d, Window root, const char* name) {
  Property p;
  if (!read_property(d, root, XInternAtom(d, name, False), XA_WINDOW, p) || p.format != 32) return {};
  // Xlib hands out format 32 items as longs even where a long has 8 bytes, so they must not be
  // read as 32-bit integers.
  const auto* ids = reinterpret_cast<const unsigned long*>(p.data);
  return {ids, ids + p.count};
}

// The first value of a format 32 property of the given type; it serves for window ids as well as
// numbers. A missing or empty property gives nullopt.
std::optional<unsigned long> cardinal(Display* d, Window w, const char* name, Atom type) {
  Property p;
  if (!read_property(d, w, XInternAtom(d, name, False), type, p) || p.format != 32 || p.count == 0) {
    return std::nullopt;
  }
  return *reinterpret_cast<const unsigned long*>(p.data);
}

// Whether the atom-list property `name` of `w` holds the atom `value`.
bool lists_atom(Display* d, Window w, const char* name, const char* value) {
  Property p;
  if (!read_property(d, w, XInternAtom(d, name, False), XA_ATOM, p) || p.format != 32) return false;
  const auto* atoms = reinterpret_cast<const unsigned long*>(p.data);
  const Atom wanted = XInternAtom(d, value, False);
  return std::find(atoms, atoms + p.count, wanted) != atoms + p.count;
}

}  // namespace

// The error handler goes in before the connection opens, so that no protocol error on it can end
// the process. Without the Composite extension the display still opens, but covered windows then
// have no complete image of their own.
std::expected<std::shared_ptr<X11Display>, std::string> X11Display::open(const std::string& name) {
  install_error_handler();
  Display* display = open_x_connection(name);
  if (display == nullptr) return std::unexpected("cannot open X display \"" + name + "\"");
  int event_base = 0, error_base = 0;
  if (XCompositeQueryExtension(display, &event_base, &error_base)) {
    // Windows keep their own pixels while covered, so a window image is complete.
    for (int s = 0; s < ScreenCount(display); ++s) {
      // Automatic redirection leaves it to the server to keep drawing the windows on the screen,
      // so no compositing is needed here.
      XCompositeRedirectSubwindows(display, RootWindow(display, s), CompositeRedirectAutomatic);
    }
    XSync(display, False);
  }
  return std::shared_ptr<X11Display>(new X11Display(display, name));
}

// One shared-memory image, reused while the grabbed size stays the same.
struct X11Display::Shm {
  Display* display;
  XShmSegmentInfo info{};
  XImage* image = nullptr;

  explicit Shm(Display* d) : display(d) {}
  ~Shm() { release(); }
  void release() {
    if (image == nullptr) return;
    // A lost connection takes no more requests (they could wait on its lock for ever).
    if (!x11_connection_lost(display)) {
      // The server must let go of the segment before the memory is unmapped here; the sync makes
      // sure that the detach has been handled.
      XShmDetach(display, &info);
      XSync(display, False);
    }
    // For a shared-memory image this frees only the XImage structure, so the segment is detached
    // separately on the next line.
    XDestroyImage(image);
    shmdt(info.shmaddr);
    image = nullptr;
  }
  XImage* sized(int width, int height, Visual* visual, int depth) {
    // Any change of width, height or depth gives the old segment up and makes a new one. The
    // returned image belongs to this object and holds until the next call with another size.
    if (image != nullptr && image->width == width && image->height == height && image->depth == depth) return image;
    release();
    // Created without data, because the segment's size depends on the row length that Xlib works
    // out here: at 32 bits per pixel, 100 by 50 pixels have rows of 400 bytes and need 20000.
    image = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &info,
                            static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (image == nullptr) return nullptr;
    info.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
    if (info.shmid < 0) {
      XDestroyImage(image);
      image = nullptr;
      return nullptr;
    }
    info.shmaddr = image->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
    info.readOnly = False;
    // Marked for removal now: the segment goes away with its last user, even after a crash.
    shmctl(info.shmid, IPC_RMID, nullptr);
    // The server can still attach the segment although it is marked for removal, as Linux allows
    // this while this process has it attached.
    if (info.shmaddr == reinterpret_cast<char*>(-1) || XShmAttach(display, &info) == 0) {
      if (info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info.shmaddr);
      image->data = nullptr;
      XDestroyImage(image);
      image = nullptr;
      return nullptr;
    }
    // The attach is handled by the server before the image is first used.
    XSync(display, False);
    return image;
  }
};

// Without the shared-memory extension shm_ stays null and grab() always takes the XGetImage path.
X11Display::X11Display(Display* display, std::string name) : display_(display), name_(std::move(name)) {
  if (XShmQueryExtension(display_)) shm_ = std::make_unique<Shm>(display_);
}

X11Display::~X11Display() {
  // The image goes first, since releasing it sends requests on the connection that is closed next.
  shm_.reset();
  close_x_connection(display_);
}

// A null type accepts a property of any type, but the format must be 8. The bytes come back
// unchanged and may hold NULs inside, as WM_CLASS does.
std::optional<std::string> X11Display::string_property(unsigned long window, const char* name,
                                                       const char* type) {
  Property p;
  const Atom type_atom = type == nullptr ? AnyPropertyType : XInternAtom(display_, type, False);
  if (!read_property(display_, window, XInternAtom(display_, name, False), type_atom, p) ||
      p.format != 8) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(p.data), p.count);
}

// Takes several round trips, and the window may vanish during them. If it is gone at the first,
// the result is nullopt; a property that can't be read later only leaves its field empty or at its
// default.
std::optional<ClientWindow> X11Display::describe(unsigned long window) {
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display_, window, &attributes) == 0) return std::nullopt;
  ClientWindow c;
  c.id = static_cast<std::uint32_t>(window);
  // Viewable means that the window and all its ancestors are mapped, so a mapped window inside an
  // unmapped frame counts as not mapped.
  c.mapped = attributes.map_state == IsViewable;
  int x = 0, y = 0;
  Window child = None;
  // The position in the attributes is relative to the parent, which may be a window manager's
  // frame, so the window's own corner is translated to root coordinates instead.
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
  c.bounds = {static_cast<double>(x), static_cast<double>(y), static_cast<double>(attributes.width),
              static_cast<double>(attributes.height)};
  c.buffer = c.bounds;
  if (const auto pid = cardinal(display_, window, "_NET_WM_PID", XA_CARDINAL)) {
    c.pid = static_cast<std::int32_t>(*pid);
  }
  c.title = string_property(window, "_NET_WM_NAME", "UTF8_STRING")
                .or_else([&] { return string_property(window, "WM_NAME", nullptr); })
                .value_or("");
  if (const auto klass = string_property(window, "WM_CLASS", nullptr)) {
    // The property holds two NUL-terminated strings. For "term", NUL, "Term", NUL the first NUL is
    // at 4 and the second at 9, so the class starts at 5 and has 9 - 4 - 1 = 4 characters. If the
    // last NUL is missing, the length becomes huge and substr stops at the end.
    const auto nul = klass->find('\0');
    c.wm_instance = klass->substr(0, nul);
    if (nul != std::string::npos) c.wm_class = klass->substr(nul + 1, klass->find('\0', nul + 1) - nul - 1);
  }
  c.gtk_application_id = string_property(window, "_GTK_APPLICATION_ID", "UTF8_STRING").value_or("");
  Window owner = None;
  // Either sign is enough: a window that this one is transient for, or the dialog type among its
  // window types.
  c.dialog = (XGetTransientForHint(display_, window, &owner) != 0 && owner != None) ||
             lists_atom(display_, window, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DIALOG");
  Property states;
  if (read_property(display_, window, XInternAtom(display_, "_NET_WM_STATE", False), XA_ATOM, states) &&
      states.format == 32) {
    const auto* atoms = reinterpret_cast<const unsigned long*>(states.data);
    const Atom hidden = XInternAtom(display_, "_NET_WM_STATE_HIDDEN", False);
    const Atom above = XInternAtom(display_, "_NET_WM_STATE_ABOVE", False);
    for (unsigned long i = 0; i < states.count; ++i) {
      c.minimized = c.minimized || atoms[i] == hidden;
      c.above = c.above || atoms[i] == above;
    }
  }
  return c;
}

// The events themselves aren't looked at: a single one of any kind drops all three caches, which
// are then read again on demand. The caller holds mutex_. References returned by clients() or
// popups() end here.
void X11Display::take_change_notices() {
  bool any = false;
  while (XPending(display_) > 0) {
    XEvent e;
    XNextEvent(display_, &e);
    any = true;
  }
  if (!any) return;
  clients_read_.reset();
  popups_read_.reset();
  active_read_.reset();
}

void X11Display::forget_if_changed() {
  // The selection is made once, before the first cached read, so that a change after that read
  // brings a notice.
  if (!watching_root_) {
    // Its properties (the client list, the active window) and its children (frames, popups).
    XSelectInput(display_, DefaultRootWindow(display_), PropertyChangeMask | SubstructureNotifyMask);
    watching_root_ = true;
  }
  XSync(display_, False);  // every notice sent before now is queued
  take_change_notices();
}

// A window's own size, place within its frame, properties and mapping tell of themselves.
constexpr long kWindowChanges = StructureNotifyMask | PropertyChangeMask;

// The caller holds mutex_ and has called forget_if_changed(), or the list may be stale. The
// reference is good only until the caches are next dropped, which is why the public methods return
// copies.
const std::vector<ClientWindow>& X11Display::clients() {
  if (clients_read_) return *clients_read_;
  const Window root = DefaultRootWindow(display_);
  // The stacking list runs from bottom to top, hence the reverse walk below. The plain client
  // list, used when the first is missing or empty, is in mapping order, so reversed it puts the
  // newest window first.
  auto ids = window_list(display_, root, "_NET_CLIENT_LIST_STACKING");
  if (ids.empty()) ids = window_list(display_, root, "_NET_CLIENT_LIST");
  // Windows that vanish before they are described are left out. The partition at the end keeps the
  // order within each group: A, B (above), C, D (above) becomes B, D, A, C.
  std::vector<ClientWindow> clients;
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    XSelectInput(display_, *it, kWindowChanges);  // before it is read: no change falls between
    if (auto c = describe(*it)) clients.push_back(std::move(*c));
  }
  // Floating windows sit above the normal layer whatever the stacking list says.
  std::ranges::stable_partition(clients, [](const ClientWindow& c) { return c.above; });
  return clients_read_.emplace(std::move(clients));
}

// Popups are the root's direct children that bypass the window manager, such as menus and
// tooltips, and so are not in its client lists. The same rules for the lock and the reference hold
// as for clients().
const std::vector<ClientWindow>& X11Display::popups() {
  if (popups_read_) return *popups_read_;
  Window root_return = None, parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<ClientWindow> popups;
  if (XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &count) == 0) {
    // The empty list is cached too, so a failed query isn't repeated until the next notice.
    return popups_read_.emplace();
  }
  // With a count of 3 this visits 2, 1 and 0, topmost first; with 0 the body never runs.
  for (unsigned int i = count; i-- > 0;) {  // bottom to top as listed
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, children[i], &attributes) == 0) continue;
    if (!attributes.override_redirect || attributes.map_state != IsViewable) continue;
    XSelectInput(display_, children[i], kWindowChanges);
    if (auto c = describe(children[i])) popups.push_back(std::move(*c));
  }
  if (children != nullptr) XFree(children);
  return popups_read_.emplace(std::move(popups));
}

std::vector<ClientWindow> X11Display::clients_front_to_back() {
  std::lock_guard lock(mutex_);
  if (x11_connection_lost(display_)) return {};
  forget_if_changed();
  return clients();
}

std::vector<ClientWindow> X11Display::clients_of(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  if (x11_connection_lost(display_)) return {};
  forget_if_changed();
  std::vector<ClientWindow> own;
  std::ranges::copy_if(clients(), std::back_inserter(own), [&](const ClientWindow& c) { return c.pid == pid; });
  return own;
}

std::vector<ClientWindow> X11Display::popups_front_to_back() {
  std::lock_guard lock(mutex_);
  if (x11_connection_lost(display_)) return {};
  forget_if_changed();
  return popups();
}

std::optional<std::uint32_t> X11Display::active_window() {
  std::lock_guard lock(mutex_);
  if (x11_connection_lost(display_)) return std::nullopt;
  forget_if_changed();
  // The outer optional tells whether the property has been read, the inner one whether a window is
  // active. "None active" is thus cached as well and not asked for again until a notice comes.
  if (!active_read_) {
    const auto id = cardinal(display_, DefaultRootWindow(display_), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    active_read_ = id && *id != 0 ? std::optional(static_cast<std::uint32_t>(*id)) : std::nullopt;
  }
  return *active_read_;
}

std::optional<ClientWindow> X11Display::client(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  if (x11_connection_lost(display_)) return std::nullopt;
  // Read afresh from the server, past the caches, so no forget_if_changed() is needed first.
  return describe(id);
}

// Takes no mutex_, so it can answer while another thread is inside a call on this connection.
bool X11Display::lost() { return x11_connection_lost(display_); }

void X11Display::request_activation(std::uint32_t window) {
  std::lock_guard lock(mutex_);
  if (x11_connection_lost(display_)) return;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = 2;  // source: a pager
  e.xclient.data.l[1] = CurrentTime;
  // Sent to the root with these masks, the message reaches the window manager, which decides
  // whether to activate the window. Nothing here waits for the outcome.
  XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XSync(display_, False);
}

void X11Display::map(std::uint32_t window) {
  std::lock_guard lock(mutex_);
  if (x11_connection_lost(display_)) return;
  XMapWindow(display_, window);
  XSync(display_, False);
}

std::optional<std::string> X11Display::root_string_property(const char* name) {
  std::lock_guard lock(mutex_);
  if (x11_connection_lost(display_)) return std::nullopt;
  return string_property(DefaultRootWindow(display_), name, nullptr);
}

cua::platform::Rect X11Display::screen_bounds() {
  std::lock_guard lock(mutex_);
  if (x11_connection_lost(display_)) return {};
  const int screen = DefaultScreen(display_);
  return {0, 0, static_cast<double>(DisplayWidth(display_, screen)),
          static_cast<double>(DisplayHeight(display_, screen))};
}

namespace {

// Depth-24 pixels leave their top byte undefined: every pixel is made opaque.
void make_opaque(std::uint8_t* pixels, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t v;
    // The copy through memcpy makes no demand on the buffer's alignment. On a little-endian
    // machine the top byte is the pixel's fourth: 0x00336699 becomes 0xFF336699.
    std::memcpy(&v, pixels + i * 4, 4);
    v |= 0xFF000000u;
    std::memcpy(pixels + i * 4, &v, 4);
  }
}

// The output has 4 bytes per pixel in the order blue, green, red, alpha, and rows without padding,
// whatever the row length of the source.
void copy_pixels(XImage* image, int width, int height, cua::platform::Image& out) {
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  out.bytes_per_row = out.width * 4;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(out.bytes_per_row) * out.height);
  if (image->bits_per_pixel == 32 && image->byte_order == LSBFirst) {
    // Rows of equal length can be copied in one go; otherwise each row is copied alone, which
    // drops the padding at its end.
    if (image->bytes_per_line == static_cast<int>(out.bytes_per_row)) {
      std::memcpy(bytes.data(), image->data, bytes.size());
    } else {
      for (int row = 0; row < height; ++row) {
        std::memcpy(bytes.data() + static_cast<std::size_t>(row) * out.bytes_per_row,
                    image->data + static_cast<std::ptrdiff_t>(row) * image->bytes_per_line, out.bytes_per_row);
      }
    }
    make_opaque(bytes.data(), bytes.size() / 4);
  } else {
    for (int row = 0; row < height; ++row) {
      std::uint8_t* dst = bytes.data() + static_cast<std::size_t>(row) * out.bytes_per_row;
      for (int col = 0; col < width; ++col) {
        // XGetPixel copes with the other depths and byte orders at the cost of a call per pixel.
        const unsigned long pixel = XGetPixel(image, col, row);
        dst[col * 4 + 0] = static_cast<std::uint8_t>(pixel & 0xFF);
        dst[col * 4 + 1] = static_cast<std::uint8_t>((pixel >> 8) & 0xFF);
        dst[col * 4 + 2] = static_cast<std::uint8_t>((pixel >> 16) & 0xFF);
        dst[col * 4 + 3] = 0xFF;
      }
    }
  }
  out.data = std::move(bytes);
}

}  // namespace

// The area is in root coordinates, and window 0 stands for the root itself. The image may be
// smaller than the area asked for, as parts outside the drawable are cut off; if nothing remains,
// the result is nullopt.
std::optional<cua::platform::Image> X11Display::grab(std::uint32_t window, const cua::platform::Rect& screen_area) {
  std::lock_guard lock(mutex_);
  if (x11_connection_lost(display_)) return std::nullopt;
  take_change_notices();  // a stream's connection grabs often and asks for windows seldom
  const Window root = DefaultRootWindow(display_);
  const Window drawable = window == 0 ? root : window;
  XWindowAttributes attributes{};
  // The server refuses to read an image from a window that isn't viewable, and copy_pixels()
  // expects 8 bits per colour, hence the least depth of 24.
  if (XGetWindowAttributes(display_, drawable, &attributes) == 0 || attributes.map_state != IsViewable ||
      attributes.depth < 24) {
    return std::nullopt;
  }
  int origin_x = 0, origin_y = 0;
  Window child = None;
  if (drawable != root) XTranslateCoordinates(display_, drawable, root, 0, 0, &origin_x, &origin_y, &child);
  // Only the part of the area that lies inside the drawable can be read.
  const long left = std::lround(screen_area.x) - origin_x, top = std::lround(screen_area.y) - origin_y;
  // For a window at 100 and 300 wide, an area from 50 with width 200 gives left = -50, x = 0 and
  // width = min(150, 300) - 0 = 150. An area from 500 gives left = 400, x = 300 and width = 300 -
  // 300 = 0, so there is nothing to grab.
  const int x = static_cast<int>(std::clamp<long>(left, 0, attributes.width));
  const int y = static_cast<int>(std::clamp<long>(top, 0, attributes.height));
  const int width = static_cast<int>(
      std::min<long>(left + std::lround(screen_area.width), attributes.width) - x);
  const int height = static_cast<int>(
      std::min<long>(top + std::lround(screen_area.height), attributes.height) - y);
  if (width <= 0 || height <= 0) return std::nullopt;
  cua::platform::Image out;
  if (shm_) {
    if (XImage* image = shm_->sized(width, height, attributes.visual, attributes.depth)) {
      g_last_x_error.store(0);
      // The server writes the pixels straight into the shared segment. If this fails, or no
      // segment could be made, the request below fetches them over the connection.
      if (XShmGetImage(display_, drawable, image, x, y, AllPlanes) != 0) {
        copy_pixels(image, width, height, out);
        return out;
      }
    }
  }
  XImage* image = XGetImage(display_, drawable, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                            AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  copy_pixels(image, width, height, out);
  // Unlike the shared-memory image, this one owns its pixels, and they are freed with it.
  XDestroyImage(image);
  return out;
}

}  // namespace linux_desktop
