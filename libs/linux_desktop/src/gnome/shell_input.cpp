/*
 * Turns clicks, scrolls, drags, keys and text into single calls to the shell extension. None of
 * those calls names a process, so each posting method runs activate() first and sends its events
 * only once the target window has the focus. The small helpers make the calls and report whether
 * the shell accepted them, and the posting methods fold these results into one bool. Reading or
 * warping the pointer names no process and leaves the focus alone.
 */
#include "shell_input.h"

#include <gio/gio.h>

#include <algorithm>
#include <thread>

#include "button_hold.h"
#include "inputs_posted.h"
#include "keysyms.h"

namespace linux_desktop {
namespace {

namespace p = cua::platform;
namespace ax = cua::platform::ax;

constexpr std::chrono::milliseconds kActivationWait{1000};
constexpr std::chrono::milliseconds kActivationPoll{10};

// Clutter's button numbers.
std::uint32_t button_number(p::MouseButton button) {
  switch (button) {
    case p::MouseButton::Left: return 1;
    case p::MouseButton::Middle: return 2;
    case p::MouseButton::Right: return 3;
  }
  return 1;
}

}  // namespace

bool GnomeShellInput::activate(std::int32_t pid) {
  note_input_posted();  // every posting comes this way first
  const auto windows = windows_->clients_of(pid);
  const auto front = std::ranges::find_if(windows, [](const ClientWindow& c) { return !c.minimized; });
  // Without a window that is not minimized the first one is taken; without any, the empty
  // ClientWindow's id ends the call below.
  const ClientWindow& target = front != windows.end() ? *front : windows.empty() ? ClientWindow{} : windows.front();
  if (target.id == 0) return false;
  if (windows_->active_window() == target.id) return true;
  const auto id = windows_->shell_id(target.id);
  if (!id || shell_->call("Activate", g_variant_new("(t)", *id)).error != ax::kSuccess) return false;
  // Success from Activate does not show that the focus has moved yet. Input sent before
  // active_window() agrees could reach the window focused until then.
  const auto deadline = std::chrono::steady_clock::now() + kActivationWait;
  while (windows_->active_window() != target.id) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kActivationPoll);
  }
  return true;
}

bool GnomeShellInput::move(p::Point to) {
  return shell_->call("PointerMove", g_variant_new("(dd)", to.x, to.y)).error == ax::kSuccess;
}

bool GnomeShellInput::button(std::uint32_t number, bool pressed) {
  return shell_->call("PointerButton", g_variant_new("(ub)", number, pressed)).error == ax::kSuccess;
}

bool GnomeShellInput::key(unsigned long keysym, bool pressed) {
  return shell_->call("Key", g_variant_new("(ub)", static_cast<guint32>(keysym), pressed)).error == ax::kSuccess;
}

bool GnomeShellInput::hold(std::span<const p::Modifier> modifiers, bool pressed) {
  bool ok = true;
  // key() stands left of the &&, so a failure does not stop the loop: on release, the modifiers
  // after a failed one still go up.
  for (const auto m : modifiers) ok = key(keysym_for_modifier(m), pressed) && ok;
  return ok;
}

bool GnomeShellInput::post_mouse_click(std::int32_t pid, p::Point location, p::MouseButton which, int click_count,
                                       std::span<const p::Modifier> modifiers) {
  if (click_count < 1 || !activate(pid)) return false;
  bool ok = hold(modifiers, true) && move(location);
  for (int i = 0; ok && i < click_count; ++i) {
    ok = button(button_number(which), true);
    std::this_thread::sleep_for(kButtonHold);
    // The release goes out even when the press failed, and `&& ok` keeps that failure in the
    // result.
    ok = button(button_number(which), false) && ok;
  }
  // Modifiers are released even when pressing them or moving failed, so none stays held.
  return hold(modifiers, false) && ok;
}

bool GnomeShellInput::post_scroll(std::int32_t pid, p::Point location, int lines_down, int lines_right) {
  if (!activate(pid) || !move(location)) return false;
  return shell_->call("Scroll", g_variant_new("(ii)", lines_down, lines_right)).error == ax::kSuccess;
}

bool GnomeShellInput::post_drag(std::int32_t pid, p::Point from, p::Point to) {
  if (!activate(pid) || !move(from) || !button(1, true)) return false;
  // A few steps between, so the toolkit sees a drag rather than a jump.
  constexpr int kSteps = 8;
  bool ok = true;
  for (int i = 1; ok && i <= kSteps; ++i) {
    // From x 100 to x 180 the stops are 110, 120 and so on up to 180: the eighth step lands on
    // `to` itself.
    ok = move({from.x + (to.x - from.x) * i / kSteps, from.y + (to.y - from.y) * i / kSteps});
  }
  return button(1, false) && ok;
}

std::optional<p::Point> GnomeShellInput::pointer_location() {
  Reply r = shell_->call("PointerPosition");
  if (r.error != ax::kSuccess) return std::nullopt;
  double x = 0, y = 0;
  g_variant_get(r.body.get(), "((dd))", &x, &y);
  return p::Point{x, y};
}

bool GnomeShellInput::warp_pointer(p::Point location) { return move(location); }

bool GnomeShellInput::post_key(std::int32_t pid, const p::KeyCombination& combination) {
  const unsigned long sym = keysym_for_key(combination.key);
  if (sym == 0 || !activate(pid)) return false;
  const bool ok = hold(combination.modifiers, true) && key(sym, true) && key(sym, false);
  return hold(combination.modifiers, false) && ok;
}

bool GnomeShellInput::post_text(std::int32_t pid, const std::string& utf8) {
  const auto points = code_points(utf8);
  // No code points from a text that is not empty means invalid UTF-8. An empty text goes on,
  // activates the window and succeeds.
  if (points.empty() && !utf8.empty()) return false;
  std::vector<unsigned long> syms;
  // The whole text is translated before any key is sent, so one character without a keysym means
  // nothing is typed.
  for (const char32_t c : points) {
    const unsigned long s = keysym_for_code_point(c);
    if (s == 0) return false;
    syms.push_back(s);
  }
  if (!activate(pid)) return false;
  for (const unsigned long s : syms) {
    if (!key(s, true) || !key(s, false)) return false;
  }
  return true;
}

}  // namespace linux_desktop
