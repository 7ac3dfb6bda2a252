/*
 * Reads the extension's window list, keeps it until the shell signals a change, and answers the
 * window queries from that copy. Windows go by a 32-bit number outside; shell_id maps it back to
 * the 64-bit id the extension's calls take. Pictures come two ways, both ending in crop_to_area:
 * one window's raw rows, or a PNG of part of the screen. Refused calls show up as empty lists, a
 * zero rectangle or no image.
 */
#include "shell_windows.h"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace linux_desktop {
namespace {

namespace p = cua::platform;
namespace ax = cua::platform::ax;

constexpr std::chrono::milliseconds kPixelsTimeout{2000};
// Larger than any screen: a reply claiming more is not believed.
constexpr gint32 kMaxSide = 1 << 15;
// More than any screen's PNG here: a larger file is not read.
constexpr std::size_t kMaxPngBytes = std::size_t{1} << 30;

// Client and Dialog windows are listed together, a Dialog with its flag set; Popup windows have a
// list of their own, and Ignored ones are dropped while the reply is read.
enum class Kind : std::uint8_t { Client, Dialog, Popup, Ignored };

struct TypeRow {
  std::string_view name;
  Kind kind;
};
// Meta.WindowType by name.
constexpr auto kTypes = std::to_array<TypeRow>({
    {"NORMAL", Kind::Client},        {"UTILITY", Kind::Client},     {"TOOLBAR", Kind::Client},
    {"MENU", Kind::Client},          {"SPLASHSCREEN", Kind::Client}, {"DIALOG", Kind::Dialog},
    {"MODAL_DIALOG", Kind::Dialog},  {"DROPDOWN_MENU", Kind::Popup}, {"POPUP_MENU", Kind::Popup},
    {"TOOLTIP", Kind::Popup},        {"COMBO", Kind::Popup},         {"NOTIFICATION", Kind::Popup},
    {"DESKTOP", Kind::Ignored},      {"DOCK", Kind::Ignored},        {"DND", Kind::Ignored},
    {"OVERRIDE_OTHER", Kind::Ignored},
});

Kind kind_of(std::string_view type) {
  // A type name without a row counts as Client, so a window of an unknown type stays visible to
  // callers instead of vanishing.
  const auto* row = std::ranges::find(kTypes, type, &TypeRow::name);
  return row == kTypes.end() ? Kind::Client : row->kind;
}

p::Rect rect_of(GVariant* tuple) {
  std::int32_t x = 0, y = 0, w = 0, h = 0;
  g_variant_get(tuple, "(iiii)", &x, &y, &w, &h);
  return {static_cast<double>(x), static_cast<double>(y), static_cast<double>(w), static_cast<double>(h)};
}

// The number a window goes by here: the low half of the shell's id, which
// counts up from a random start.
std::uint32_t number_of(std::uint64_t id) { return static_cast<std::uint32_t>(id); }

// The PNG the shell handed over, its top-left pixel at `origin`, cut to `area`.
std::optional<p::Image> cut_png(const Reply& reply, p::Point origin, const p::Rect& area) {
  gint32 handle = -1;
  g_variant_get(reply.body.get(), "(h)", &handle);
  const auto png = read_handed_over(reply, handle, kMaxPngBytes);
  if (!png) return std::nullopt;
  auto decoded = cua::decode_png(*png);
  if (!decoded) return std::nullopt;
  // The view describes four bytes per pixel with no row padding and points into decoded, which
  // lives until crop_to_area has copied what it needs.
  return crop_to_area({origin, decoded->width, decoded->height, std::size_t{decoded->width} * 4, 4, decoded->pixels},
                      area);
}

}  // namespace

std::vector<ShellWindow> read_shell_windows(GVariant* body) {
  std::vector<ShellWindow> out;
  GVariant* list = g_variant_get_child_value(body, 0);
  const gsize n = g_variant_n_children(list);
  for (gsize i = 0; i < n; ++i) {
    GVariant* item = g_variant_get_child_value(list, i);
    guint64 id = 0, transient = 0;
    guint32 pid = 0;
    const gchar *app = nullptr, *wm_class = nullptr, *title = nullptr, *type = nullptr;
    GVariant *frame = nullptr, *buffer = nullptr;
    gboolean focused = FALSE, minimized = FALSE, above = FALSE, x11 = FALSE;
    // The &s strings point into item and must be copied before it is released; the two @(iiii)
    // values are new references, released at the end of each round.
    g_variant_get(item, "(tu&s&s&s@(iiii)@(iiii)bbbb&st)", &id, &pid, &app, &wm_class, &title, &frame, &buffer,
                  &focused, &minimized, &above, &x11, &type, &transient);
    const Kind kind = kind_of(type);
    if (kind != Kind::Ignored) {
      ShellWindow w;
      w.id = id;
      w.type = type;
      w.focused = focused != FALSE;
      w.popup = kind == Kind::Popup;
      ClientWindow& c = w.client;
      // Two ids that differ only in their high halves would share a number: 0x100000005 and 5 both
      // give 5.
      c.id = number_of(id);
      // A pid too large for int32 becomes 0 rather than a negative number.
      c.pid = pid <= static_cast<guint32>(INT32_MAX) ? static_cast<std::int32_t>(pid) : 0;
      c.title = title;
      c.wm_class = c.wm_instance = wm_class;
      std::string entry = app;
      // "org.gnome.TextEditor.desktop" becomes "org.gnome.TextEditor"; the suffix has 8
      // characters.
      if (entry.ends_with(".desktop")) entry.resize(entry.size() - 8);
      // The shell names windows it matched with no entry "window:N".
      if (!entry.starts_with("window:")) c.gtk_application_id = entry;
      c.bounds = rect_of(frame);
      c.buffer = rect_of(buffer);
      c.mapped = true;
      c.minimized = minimized != FALSE;
      c.above = above != FALSE;
      // A window that is transient for another counts as a dialog whatever its type says.
      c.dialog = kind == Kind::Dialog || transient != 0;
      c.relative_extents = x11 == FALSE;
      out.push_back(std::move(w));
    }
    g_variant_unref(frame);
    g_variant_unref(buffer);
    g_variant_unref(item);
  }
  g_variant_unref(list);
  return out;
}

std::optional<PlacedPixels> read_window_pixels(const Reply& reply, std::vector<std::uint8_t>& storage) {
  gint32 x = 0, y = 0, width = 0, height = 0;
  guint32 stride = 0, channels = 0;
  gint32 handle = -1;
  g_variant_get(reply.body.get(), "((iiii)uuh)", &x, &y, &width, &height, &stride, &channels, &handle);
  // The order matters: width is known to be positive before it is multiplied as unsigned, where a
  // negative value would turn huge. An RGB window 100 wide needs a stride of at least 300.
  const bool sized = width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide &&
                     (channels == 3 || channels == 4) && stride >= std::uint64_t{channels} * width &&
                     stride <= std::uint64_t{4} * kMaxSide;
  if (!sized) return std::nullopt;
  // The last row needs no padding.
  const std::size_t size = std::size_t{stride} * static_cast<std::size_t>(height - 1) + std::size_t{channels} * width;
  // The size is both limit and exact length. Width 100, height 3, stride 304 and 3 channels give
  // 304 * 2 + 300 = 908 bytes; a longer file is refused by the read, a shorter one by the
  // comparison.
  auto bytes = read_handed_over(reply, handle, size);
  if (!bytes || bytes->size() != size) return std::nullopt;
  storage = std::move(*bytes);
  // The result's bytes are a span over storage, so the caller must keep storage alive and
  // unchanged while using it.
  return PlacedPixels{{static_cast<double>(x), static_cast<double>(y)},
                      static_cast<std::uint32_t>(width),
                      static_cast<std::uint32_t>(height),
                      stride,
                      channels,
                      storage};
}

std::optional<p::Image> crop_to_area(const PlacedPixels& pixels, const p::Rect& area) {
  // All edges are whole screen pixels from here on. A window at x -10, 200 wide, cut to an area
  // from 0 to 50 gives left 0 and right 50, and dx skips its first 10 columns.
  const long ox = std::lround(pixels.origin.x), oy = std::lround(pixels.origin.y);
  const long left = std::max(std::lround(area.x), ox);
  const long top = std::max(std::lround(area.y), oy);
  // The far edge is rounded as a sum, not as a rounded width, so areas that share an edge meet
  // without gap or overlap: x 10.4 with width 5.3 covers 10 to 16.
  const long right = std::min(std::lround(area.x + area.width), ox + long{pixels.width});
  const long bottom = std::min(std::lround(area.y + area.height), oy + long{pixels.height});
  if (right <= left || bottom <= top) return std::nullopt;
  p::Image out;
  out.width = static_cast<std::uint32_t>(right - left);
  out.height = static_cast<std::uint32_t>(bottom - top);
  out.bytes_per_row = out.width * 4;
  std::vector<std::uint8_t> bgra(std::size_t{out.bytes_per_row} * out.height);
  const std::size_t dx = static_cast<std::size_t>(left - ox);
  const std::size_t dy = static_cast<std::size_t>(top - oy);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    const std::uint8_t* src = pixels.bytes.data() + (dy + y) * pixels.stride + dx * pixels.channels;
    std::uint8_t* dst = bgra.data() + std::size_t{y} * out.bytes_per_row;
    for (std::uint32_t x = 0; x < out.width; ++x, src += pixels.channels, dst += 4) {
      // Red and blue change places, RGB in and BGR out. A fourth source byte is ignored, since the
      // output's alpha is set to opaque.
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
      dst[3] = 0xff;
    }
  }
  out.data = std::move(bgra);
  return out;
}

// The lock is held across the bus call, so threads asking at once wait for one answer instead of
// each fetching it. The mutex is not recursive and serves both slots: read must not call anything
// that comes back here.
template <class T, class Read>
T GnomeShellWindows::kept(Kept<T>& slot, const char* method, Read read) {
  std::lock_guard lock(mutex_);
  // Taken before the call: a change signalled while it runs forgets its answer.
  const std::uint64_t generation = shell_->windows_generation();
  // If the count was 5 before the call and a signal made it 6 meanwhile, the slot keeps 5, and the
  // next caller sees 6 and asks again.
  if (slot.value && generation == slot.generation) return *slot.value;
  Reply r = shell_->call(method);
  if (r.error != ax::kSuccess) {
    // Dropping the old value makes the next caller ask again even if no change is signalled.
    slot.value.reset();
    return T{};
  }
  slot.value = read(r.body.get());
  slot.generation = generation;
  return *slot.value;
}

std::vector<ShellWindow> GnomeShellWindows::windows() { return kept(windows_, "Windows", read_shell_windows); }

std::vector<ClientWindow> GnomeShellWindows::clients_front_to_back() {
  std::vector<ClientWindow> out;
  // windows() returns a copy, so moving clients out of it leaves the kept list whole.
  for (auto& w : windows()) {
    if (!w.popup) out.push_back(std::move(w.client));
  }
  return out;
}

std::vector<ClientWindow> GnomeShellWindows::clients_of(std::int32_t pid) {
  auto out = clients_front_to_back();
  // Erasing keeps the order, so the first window left is the process's frontmost, which callers
  // rely on.
  std::erase_if(out, [pid](const ClientWindow& c) { return c.pid != pid; });
  return out;
}

std::vector<ClientWindow> GnomeShellWindows::popups_front_to_back() {
  std::vector<ClientWindow> out;
  for (auto& w : windows()) {
    if (w.popup) out.push_back(std::move(w.client));
  }
  return out;
}

std::optional<std::uint32_t> GnomeShellWindows::active_window() {
  // Popups are searched too, so a focused menu is reported as the active window.
  for (const auto& w : windows()) {
    if (w.focused) return w.client.id;
  }
  return std::nullopt;
}

std::optional<ClientWindow> GnomeShellWindows::client(std::uint32_t id) {
  for (auto& w : windows()) {
    if (w.client.id == id) return std::move(w.client);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> GnomeShellWindows::shell_id(std::uint32_t number) {
  for (const auto& w : windows()) {
    if (w.client.id == number) return w.id;
  }
  return std::nullopt;
}

p::Rect GnomeShellWindows::screen_bounds() {
  return kept(screen_, "ScreenSize", [](GVariant* body) {
    std::int32_t w = 0, h = 0;
    g_variant_get(body, "((ii))", &w, &h);
    return p::Rect{0, 0, static_cast<double>(w), static_cast<double>(h)};
  });
}

std::optional<p::Image> GnomeShellWindows::grab(std::uint32_t window, const p::Rect& screen_area) {
  // Number 0 stands for the screen as a whole, not for a window.
  return window == 0 ? grab_screen(screen_area) : grab_window(window, screen_area);
}

std::optional<p::Image> GnomeShellWindows::grab_window(std::uint32_t window, const p::Rect& screen_area) {
  const auto id = shell_id(window);
  if (!id) return std::nullopt;
  // The whole window is fetched and cut here, because its place on the screen is known only from
  // the reply.
  const Reply r = shell_->call("WindowPixels", g_variant_new("(t)", *id), kPixelsTimeout);
  if (r.error != ax::kSuccess) return std::nullopt;
  std::vector<std::uint8_t> storage;
  const auto pixels = read_window_pixels(r, storage);
  return pixels ? crop_to_area(*pixels, screen_area) : std::nullopt;
}

// What the screen shows there, menus over windows included: the shell's
// screenshot, a PNG.
std::optional<p::Image> GnomeShellWindows::grab_screen(const p::Rect& screen_area) {
  // If the shell refuses the size, this is a zero rectangle, and the limits below leave no width,
  // so nothing is grabbed.
  const p::Rect screen = screen_bounds();
  // On a screen 1920 wide, an area at x -20 with width 100 becomes x 0 and w 80; one starting at
  // 2000 is clamped to 1920 and has w 0.
  const long x = std::clamp(std::lround(screen_area.x), 0L, std::lround(screen.width));
  const long y = std::clamp(std::lround(screen_area.y), 0L, std::lround(screen.height));
  const long w = std::min(std::lround(screen_area.x + screen_area.width), std::lround(screen.width)) - x;
  const long h = std::min(std::lround(screen_area.y + screen_area.height), std::lround(screen.height)) - y;
  if (w <= 0 || h <= 0) return std::nullopt;
  const Reply r = shell_->call("ScreenPixels",
                               g_variant_new("((iiii))", static_cast<gint32>(x), static_cast<gint32>(y),
                                             static_cast<gint32>(w), static_cast<gint32>(h)),
                               kPixelsTimeout);
  if (r.error != ax::kSuccess) return std::nullopt;
  // The picture starts at the clamped corner, not at the corner asked for, so that is its origin;
  // the cut also turns it into BGRA.
  return cut_png(r, {static_cast<double>(x), static_cast<double>(y)}, screen_area);
}

}  // namespace linux_desktop
