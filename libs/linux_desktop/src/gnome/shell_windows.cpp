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

// The PNG the shell sent (consumed), its top-left pixel at `origin`, cut to `area`.
std::optional<p::Image> cut_png(GVariant* png, p::Point origin, const p::Rect& area) {
  gsize size = 0;
  const auto* bytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(png, &size, 1));
  auto decoded = cua::decode_png({bytes, size});
  g_variant_unref(png);
  if (!decoded) return std::nullopt;
  return crop_to_area(*decoded, origin, area);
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
      c.id = number_of(id);
      c.pid = pid <= static_cast<guint32>(INT32_MAX) ? static_cast<std::int32_t>(pid) : 0;
      c.title = title;
      c.wm_class = c.wm_instance = wm_class;
      std::string entry = app;
      if (entry.ends_with(".desktop")) entry.resize(entry.size() - 8);
      // The shell names windows it matched with no entry "window:N".
      if (!entry.starts_with("window:")) c.gtk_application_id = entry;
      c.bounds = rect_of(frame);
      c.buffer = rect_of(buffer);
      c.mapped = true;
      c.minimized = minimized != FALSE;
      c.above = above != FALSE;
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

std::optional<p::Image> crop_to_area(const cua::RgbaImage& image, p::Point origin, const p::Rect& area) {
  const long left = std::max(std::lround(area.x), std::lround(origin.x));
  const long top = std::max(std::lround(area.y), std::lround(origin.y));
  const long right = std::min(std::lround(area.x + area.width), std::lround(origin.x) + long{image.width});
  const long bottom = std::min(std::lround(area.y + area.height), std::lround(origin.y) + long{image.height});
  if (right <= left || bottom <= top) return std::nullopt;
  p::Image out;
  out.width = static_cast<std::uint32_t>(right - left);
  out.height = static_cast<std::uint32_t>(bottom - top);
  out.bytes_per_row = out.width * 4;
  std::vector<std::uint8_t> bgra(std::size_t{out.bytes_per_row} * out.height);
  const std::size_t dx = static_cast<std::size_t>(left - std::lround(origin.x));
  const std::size_t dy = static_cast<std::size_t>(top - std::lround(origin.y));
  for (std::uint32_t y = 0; y < out.height; ++y) {
    const std::uint8_t* src = image.pixels.data() + ((dy + y) * image.width + dx) * 4;
    std::uint8_t* dst = bgra.data() + std::size_t{y} * out.bytes_per_row;
    for (std::uint32_t x = 0; x < out.width; ++x, src += 4, dst += 4) {
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
      dst[3] = 0xff;
    }
  }
  out.data = std::move(bgra);
  return out;
}

std::vector<ShellWindow> GnomeShellWindows::windows() {
  std::lock_guard lock(mutex_);
  // Taken before the call: a change signalled while it runs forgets its answer.
  const std::uint64_t generation = shell_->windows_generation();
  if (read_ && generation == read_generation_) return *read_;
  Reply r = shell_->call("Windows");
  if (r.error != ax::kSuccess) {
    read_.reset();
    return {};
  }
  read_ = read_shell_windows(r.body.get());
  read_generation_ = generation;
  return *read_;
}

std::vector<ClientWindow> GnomeShellWindows::clients_front_to_back() {
  std::vector<ClientWindow> out;
  for (auto& w : windows()) {
    if (!w.popup) out.push_back(std::move(w.client));
  }
  return out;
}

std::vector<ClientWindow> GnomeShellWindows::clients_of(std::int32_t pid) {
  auto out = clients_front_to_back();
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
  Reply r = shell_->call("ScreenSize");
  if (r.error != ax::kSuccess) return {};
  std::int32_t w = 0, h = 0;
  g_variant_get(r.body.get(), "((ii))", &w, &h);
  return {0, 0, static_cast<double>(w), static_cast<double>(h)};
}

std::optional<p::Image> GnomeShellWindows::grab(std::uint32_t window, const p::Rect& screen_area) {
  return window == 0 ? grab_screen(screen_area) : grab_window(window, screen_area);
}

std::optional<p::Image> GnomeShellWindows::grab_window(std::uint32_t window, const p::Rect& screen_area) {
  const auto id = shell_id(window);
  if (!id) return std::nullopt;
  const Reply r = shell_->call("WindowPixels", g_variant_new("(t)", *id), kPixelsTimeout);
  if (r.error != ax::kSuccess) return std::nullopt;
  GVariant* area = nullptr;
  GVariant* png = nullptr;
  g_variant_get(r.body.get(), "(@(iiii)@ay)", &area, &png);
  const p::Rect covered = rect_of(area);
  g_variant_unref(area);
  return cut_png(png, {covered.x, covered.y}, screen_area);
}

// What the screen shows there, menus over windows included.
std::optional<p::Image> GnomeShellWindows::grab_screen(const p::Rect& screen_area) {
  const p::Rect screen = screen_bounds();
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
  GVariant* png = nullptr;
  g_variant_get(r.body.get(), "(@ay)", &png);
  return cut_png(png, {static_cast<double>(x), static_cast<double>(y)}, screen_area);
}

}  // namespace linux_desktop
