/*
 * Turns requested clicks, scrolls, drags, keys and text into fake X events that the server treats
 * like device input. XTest events name no target window, so the posting methods call activate to
 * bring the process's window forward, and only then lock the private Connection, check that it is
 * alive and send their events in order. Reading and warping the pointer concern no process and
 * skip the activation. Window queries and activation go through the shared X11Display instead.
 * Characters the layout lacks are typed by binding unused key codes, which the Connection unbinds
 * when it is destroyed.
 */
#include "x11_input.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "button_hold.h"
#include "cua/utf8.h"
#include "inputs_posted.h"
#include "keysyms.h"
#include "x11_connection.h"

namespace linux_desktop {
namespace {

namespace p = cua::platform;

// Upper bound of the polling in activate, so a window that never becomes active costs the caller
// about one second.
constexpr std::chrono::milliseconds kActivationWait{1000};

}  // namespace

// A connection of its own, so input never waits behind a window grab of the
// display, and the keyboard's spare key codes that text borrows.
// Borrowed codes keep their keysym until the connection closes: a toolkit
// reads the new keyboard map lazily, after the keys were sent, so taking a code
// back at once could turn the last characters into others.
struct XTestInput::Connection {
  // Stays null when open fails to connect, which the destructor checks before it touches the
  // server.
  Display* display = nullptr;
  // Held for a whole gesture or text, so that events of two threads can't mix, such as one
  // thread's Shift landing on another's click.
  std::mutex mutex;
  std::map<KeySym, KeyCode> borrowed;
  std::vector<KeyCode> spare;
  // Tells a list that was never read from one that is used up; an empty `spare` alone would cause
  // another read of the keyboard map.
  bool spare_read = false;

  ~Connection() {
    if (display == nullptr) return;
    if (!x11_connection_lost(display)) {
      for (const auto& [sym, code] : borrowed) bind(code, NoSymbol);
    }
    close_x_connection(display);
  }

  // The code for a character the layout lacks; nullopt when every spare code is taken.
  std::optional<KeyCode> borrow(KeySym sym) {
    // One code per character: a second "ł" in the text reuses the code of the first and takes no
    // spare.
    if (const auto it = borrowed.find(sym); it != borrowed.end()) return it->second;
    if (!spare_read) spare = spare_codes(), spare_read = true;
    if (spare.empty()) return std::nullopt;
    // spare_codes lists from the highest code down, so the back is the lowest unused one.
    const KeyCode code = spare.back();
    spare.pop_back();
    bind(code, sym);
    borrowed[sym] = code;
    return code;
  }

  // Presses and releases `code` with Shift held when the keysym is on the shifted level.
  void tap(KeyCode code, bool shifted) {
    // Shift goes down and up around each single character: "Ab" is Shift down, a down, a up, Shift
    // up, b down, b up.
    const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    if (shifted) XTestFakeKeyEvent(display, shift, True, CurrentTime);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(display, shift, False, CurrentTime);
  }

  // The key code and level of a keysym the keyboard already has.
  std::optional<std::pair<KeyCode, bool>> find(KeySym sym) {
    const KeyCode code = XKeysymToKeycode(display, sym);
    if (code == 0) return std::nullopt;
    // The code may carry the keysym in another group or on a higher level, which a plain or
    // shifted press doesn't reach, so only levels 0 and 1 of group 0 count.
    if (XkbKeycodeToKeysym(display, code, 0, 0) == sym) return std::pair{code, false};
    if (XkbKeycodeToKeysym(display, code, 0, 1) == sym) return std::pair{code, true};
    return std::nullopt;
  }

  // Key codes that carry no keysym, borrowed for characters the layout lacks.
  std::vector<KeyCode> spare_codes() {
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(display, &min, &max);
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min), max - min + 1, &per);
    std::vector<KeyCode> unused;
    for (int code = max; code >= min && map != nullptr; --code) {
      // The map is one flat array with `per` keysyms for each code: with min 8 and per 7, code 10
      // starts at index (10 - 8) * 7 = 14.
      const KeySym* row = map + static_cast<std::ptrdiff_t>(code - min) * per;
      // A code with even one keysym is in use and must not be rebound.
      if (std::all_of(row, row + per, [](KeySym s) { return s == NoSymbol; })) {
        unused.push_back(static_cast<KeyCode>(code));
      }
    }
    if (map != nullptr) XFree(map);
    return unused;
  }

  void bind(KeyCode code, KeySym sym) {
    // The same keysym on both levels gives the same character whether or not Shift is down.
    std::array<KeySym, 2> syms{sym, sym};
    XChangeKeyboardMapping(display, code, 2, syms.data(), 1);
  }
};

std::expected<std::unique_ptr<XTestInput>, std::string> XTestInput::open(std::shared_ptr<X11Display> display) {
  auto connection = std::make_unique<Connection>();
  connection->display = open_x_connection(display->name());
  if (connection->display == nullptr) return std::unexpected("cannot open X display \"" + display->name() + "\"");
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(connection->display, &event, &error, &major, &minor)) {
    // Returning here destroys the Connection, which closes the display just opened.
    return std::unexpected("the X display has no XTest extension");
  }
  return std::unique_ptr<XTestInput>(new XTestInput(std::move(display), std::move(connection)));
}

XTestInput::XTestInput(std::shared_ptr<X11Display> display, std::unique_ptr<Connection> connection)
    : display_(std::move(display)), connection_(std::move(connection)) {}

XTestInput::~XTestInput() = default;

// Brings the process's front window forward (as a pager would) and waits until
// the window manager has made it active; false when the process has no window,
// or (for keys) when its window never takes the focus.
bool XTestInput::activate(std::int32_t pid, bool pointer) {
  note_input_posted();  // every posting comes this way first
  // Compares processes, not windows: if a dialog of the process is active, that is enough and no
  // other window is raised over it.
  auto is_front = [&] {
    const auto active = display_->active_window();
    const auto c = active ? display_->client(*active) : std::nullopt;
    return c && c->pid == pid;
  };
  if (is_front()) return true;
  const auto clients = display_->clients_front_to_back();
  // The list runs front to back, so the first match is the process's frontmost mapped window.
  const auto it = std::ranges::find_if(clients, [&](const ClientWindow& c) { return c.pid == pid && c.mapped; });
  if (it == clients.end()) return false;
  display_->request_activation(it->id);
  const auto deadline = std::chrono::steady_clock::now() + kActivationWait;
  while (!is_front()) {
    if (std::chrono::steady_clock::now() >= deadline) return pointer;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::optional<std::vector<unsigned char>> XTestInput::modifier_codes(std::span<const p::Modifier> modifiers) {
  std::vector<unsigned char> held;
  for (const auto m : modifiers) {
    const KeyCode code = XKeysymToKeycode(connection_->display, keysym_for_modifier(m));
    // One modifier without a key refuses the whole set, since Ctrl+C sent without Ctrl would type
    // a plain c.
    if (code == 0) return std::nullopt;
    if (std::ranges::find(held, code) == held.end()) held.push_back(code);
  }
  return held;
}

bool XTestInput::post_mouse_click(std::int32_t pid, p::Point location, p::MouseButton button, int click_count,
                                  std::span<const p::Modifier> modifiers) {
  // Activation comes before the lock, so its wait doesn't keep other threads from the connection.
  if (click_count < 1 || !activate(pid, true)) return false;
  std::lock_guard lock(connection_->mutex);
  Display* d = connection_->display;
  if (x11_connection_lost(d)) return false;
  // Resolved before the first event, so a refusal leaves the pointer where it was.
  const auto held = modifier_codes(modifiers);
  if (!held) return false;
  const unsigned int x_button = button == p::MouseButton::Left ? Button1 : button == p::MouseButton::Middle ? Button2 : Button3;
  // Screen -1 means the screen the pointer is on. The move must precede the press, which lands
  // wherever the pointer is.
  bool ok = XTestFakeMotionEvent(d, -1, static_cast<int>(location.x), static_cast<int>(location.y), CurrentTime);
  for (const KeyCode code : *held) XTestFakeKeyEvent(d, code, True, CurrentTime);
  for (int i = 0; i < click_count; ++i) {
    ok = XTestFakeButtonEvent(d, x_button, True, CurrentTime) && ok;
    // Waits until the server has handled the press, so the hold is timed from there and not from a
    // request still in the output buffer.
    XSync(d, False);
    std::this_thread::sleep_for(kButtonHold);
    ok = XTestFakeButtonEvent(d, x_button, False, CurrentTime) && ok;
  }
  // Released in the reverse of the pressing order, and even when a button event failed, because a
  // modifier left down would alter later input.
  for (auto it = held->rbegin(); it != held->rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
  XSync(d, False);
  return ok;
}

bool XTestInput::post_scroll(std::int32_t pid, p::Point location, int lines_down, int lines_right) {
  if (!activate(pid, true)) return false;
  std::lock_guard lock(connection_->mutex);
  Display* d = connection_->display;
  if (x11_connection_lost(d)) return false;
  bool ok = XTestFakeMotionEvent(d, -1, static_cast<int>(location.x), static_cast<int>(location.y), CurrentTime);
  const auto wheel = [&](unsigned int button, int times) {
    for (int i = 0; i < times; ++i) {
      ok = XTestFakeButtonEvent(d, button, True, CurrentTime) && ok;
      ok = XTestFakeButtonEvent(d, button, False, CurrentTime) && ok;
    }
  };
  // The sign picks the button and the size the number of presses: lines_down = -3 gives Button4
  // three times, and 0 sends nothing.
  wheel(lines_down >= 0 ? Button5 : Button4, std::abs(lines_down));
  wheel(lines_right >= 0 ? 7 : 6, std::abs(lines_right));
  XSync(d, False);
  return ok;
}

bool XTestInput::post_drag(std::int32_t pid, p::Point from, p::Point to) {
  if (!activate(pid, true)) return false;
  std::lock_guard lock(connection_->mutex);
  Display* d = connection_->display;
  if (x11_connection_lost(d)) return false;
  // Toolkits start a drag only after the pointer moved a few pixels with the button down.
  constexpr int kSteps = 8;
  bool ok = XTestFakeMotionEvent(d, -1, static_cast<int>(from.x), static_cast<int>(from.y), CurrentTime);
  ok = XTestFakeButtonEvent(d, Button1, True, CurrentTime) && ok;
  XSync(d, False);
  for (int i = 1; i <= kSteps; ++i) {
    // From x = 100 to x = 180 the steps are 110, 120 and so on; at i = 8, f is exactly 1, so the
    // button is released on `to`.
    const double f = static_cast<double>(i) / kSteps;
    ok = XTestFakeMotionEvent(d, -1, static_cast<int>(std::lround(from.x + (to.x - from.x) * f)),
                              static_cast<int>(std::lround(from.y + (to.y - from.y) * f)), CurrentTime) &&
         ok;
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ok = XTestFakeButtonEvent(d, Button1, False, CurrentTime) && ok;
  XSync(d, False);
  return ok;
}

std::optional<p::Point> XTestInput::pointer_location() {
  std::lock_guard lock(connection_->mutex);
  Display* d = connection_->display;
  if (x11_connection_lost(d)) return std::nullopt;
  Window root = 0, child = 0;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned int mask = 0;
  // False means that the pointer is on another screen than this root window.
  if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &root_x, &root_y, &win_x, &win_y, &mask)) {
    return std::nullopt;
  }
  return p::Point{static_cast<double>(root_x), static_cast<double>(root_y)};
}

bool XTestInput::warp_pointer(p::Point location) {
  std::lock_guard lock(connection_->mutex);
  Display* d = connection_->display;
  if (x11_connection_lost(d)) return false;
  // With no source window and the root as destination, the coordinates are absolute. XWarpPointer
  // reports no result, so true means only that the request was sent.
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, static_cast<int>(std::lround(location.x)),
               static_cast<int>(std::lround(location.y)));
  XSync(d, False);
  return true;
}

bool XTestInput::post_key(std::int32_t pid, const p::KeyCombination& key) {
  const KeySym sym = keysym_for_key(key.key);
  // An unknown key is refused before activate, so it doesn't disturb the focus.
  if (sym == NoSymbol || !activate(pid)) return false;
  std::lock_guard lock(connection_->mutex);
  Display* d = connection_->display;
  if (x11_connection_lost(d)) return false;
  auto found = connection_->find(sym);
  // Key combinations use only keys that the layout has; borrowing codes is left to post_text.
  if (!found) return false;
  auto codes = modifier_codes(key.modifiers);
  if (!codes) return false;
  std::vector<KeyCode> held = std::move(*codes);
  // A character on the shifted level ("?") needs Shift held as well.
  if (found->second) {
    const KeyCode shift = XKeysymToKeycode(d, XK_Shift_L);
    // Shift that the caller already named as a modifier is in `held` and isn't pressed twice.
    if (shift != 0 && std::ranges::find(held, shift) == held.end()) held.push_back(shift);
  }
  for (const KeyCode code : held) XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, found->first, True, CurrentTime);
  XTestFakeKeyEvent(d, found->first, False, CurrentTime);
  for (auto it = held.rbegin(); it != held.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
  XSync(d, False);
  return true;
}

bool XTestInput::post_text(std::int32_t pid, const std::string& utf8) {
  const auto points = code_points(utf8);
  // A non-empty string without code points is refused; an empty one passes, activates the window
  // and types nothing.
  if (points.empty() && !utf8.empty()) return false;
  std::vector<KeySym> syms;
  for (const char32_t c : points) {
    const KeySym s = keysym_for_code_point(c);
    if (s == NoSymbol) return false;
    syms.push_back(s);
  }
  if (!activate(pid)) return false;
  std::lock_guard lock(connection_->mutex);
  Display* d = connection_->display;
  if (x11_connection_lost(d)) return false;
  // The whole text is resolved to keys before the first tap, so running out of spare codes fails
  // with nothing typed and not with half a sentence.
  std::vector<std::pair<KeyCode, bool>> taps;
  for (const KeySym s : syms) {
    if (const auto found = connection_->find(s)) {
      taps.push_back(*found);
    } else if (const auto code = connection_->borrow(s)) {
      taps.emplace_back(*code, false);
    } else {
      return false;  // more distinct unknown characters than spare key codes
    }
  }
  // The server must have applied the new bindings before the first tap relies on them.
  XSync(d, False);
  for (const auto& [code, shifted] : taps) connection_->tap(code, shifted);
  XSync(d, False);
  return true;
}

}  // namespace linux_desktop
