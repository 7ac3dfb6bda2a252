// The reading side of the selection: the owner's TARGETS, then each type's
// data from its preferred target, following INCR transfers, within deadlines.
#include <X11/Xatom.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "clipboard_targets.h"
#include "cua/pasteboard.h"
#include "x11_clipboard_sides.h"
#include "x11_connection.h"

namespace linux_desktop {
namespace {

using Clock = std::chrono::steady_clock;

// Limits a whole read() over all its conversions; each conversion is also held to kReadWait.
constexpr std::chrono::milliseconds kWholeReadWait{3000};

std::string atom_name(Display* d, Atom atom) {
  char* name = XGetAtomName(d, atom);
  if (name == nullptr) return {};
  std::string out(name);
  XFree(name);
  return out;
}

// Waits for an event of `type` on `window`, processing nothing else; false at the deadline.
bool wait_event(Display* d, Window window, int type, XEvent& out, Clock::time_point deadline) {
  for (;;) {
    // The queue is checked before the time, so an event that is already there counts even after
    // the deadline. Events of other types stay queued.
    if (XCheckTypedWindowEvent(d, window, type, &out)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 50)));
  }
}

}  // namespace

X11Clipboard::Reader::~Reader() {
  if (display != nullptr) close_x_connection(display);
}

std::optional<std::vector<std::uint8_t>> X11Clipboard::Reader::convert(Atom target, Clock::time_point whole_deadline,
                                                                       Atom* actual_type) {
  // Clears what an earlier, late answer may have left, so that it isn't taken for this one.
  XDeleteProperty(display, window, property);
  XConvertSelection(display, clipboard, target, property, window, CurrentTime);
  XFlush(display);
  XEvent e;
  // One deadline covers the answer and its INCR pieces together: with 2500 ms of the whole read
  // left it is 1000 ms away, with 400 ms left it is 400.
  const auto deadline = std::min(whole_deadline, Clock::now() + kReadWait);
  if (!wait_event(display, window, SelectionNotify, e, deadline) || e.xselection.property == None) {
    return std::nullopt;
  }
  // Property events so far are the answer's own; only those after it bring INCR pieces.
  for (XEvent old; XCheckTypedWindowEvent(display, window, PropertyNotify, &old);) {
  }
  Atom type = None;
  // Taking the property also deletes it. For an INCR marker that is the signal to send the first
  // piece, so older property events have to be dropped before this call, not after it.
  auto data = take_property(type);
  if (actual_type != nullptr) *actual_type = type;
  if (type != incr) return data;
  std::vector<std::uint8_t> whole;
  for (;;) {
    XEvent n;
    // Our own deletions raise property events too; only a new value is a piece.
    do {
      if (!wait_event(display, window, PropertyNotify, n, deadline)) return std::nullopt;
    } while (n.xproperty.atom != property || n.xproperty.state != PropertyNewValue);
    Atom piece_type = None;
    const auto piece = take_property(piece_type);
    // An empty piece ends the transfer.
    if (piece.empty()) return whole;
    whole.insert(whole.end(), piece.begin(), piece.end());
  }
}

std::vector<std::uint8_t> X11Clipboard::Reader::take_property(Atom& type) {
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  std::vector<std::uint8_t> out;
  // The length counts 4-byte units, so up to about 2 GB is read in one call; the server deletes
  // the property only if nothing of it remains unread.
  if (XGetWindowProperty(display, window, property, 0, 0x1FFFFFFF, True, AnyPropertyType, &type, &format, &count,
                         &remaining, &data) == Success &&
      data != nullptr) {
    // Xlib returns format 32 items as long, so with 8-byte longs three atoms take 24 bytes, not
    // 12.
    const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    out.assign(data, data + count * unit);
    XFree(data);
  }
  return out;
}

std::vector<Atom> X11Clipboard::Reader::offered_targets(Clock::time_point deadline) {
  Atom type = None;
  const auto raw = convert(targets, deadline, &type);
  if (!raw || type != XA_ATOM) return {};
  std::vector<Atom> atoms(raw->size() / sizeof(long));
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    long value = 0;
    std::memcpy(&value, raw->data() + i * sizeof(long), sizeof(long));
    atoms[i] = static_cast<Atom>(value);
  }
  return atoms;
}

std::optional<std::vector<p::PasteboardItem>> X11Clipboard::Reader::read() {
  const auto deadline = Clock::now() + kWholeReadWait;
  // An empty list stands for a selection without an owner, and also for an owner that names no
  // usable target.
  if (XGetSelectionOwner(display, clipboard) == None) return std::vector<p::PasteboardItem>{};
  std::vector<std::pair<std::string, Atom>> offered;
  for (const Atom a : offered_targets(deadline)) {
    const std::string name = atom_name(display, a);
    if (name.empty() || is_control_target(name)) continue;
    offered.emplace_back(name, a);
  }
  p::PasteboardItem item;
  for (const auto& [name, atom] : offered) {
    const std::string type = type_for_target(name);
    // Several targets can map to one type; the first one met gives the type its place in the item.
    if (item.data.contains(type) || std::ranges::find(item.types, type) != item.types.end()) continue;
    // The type's preferred target among those offered.
    const auto preferred = targets_for_type(type);
    // Stays the listed target itself when none of the preferred ones is offered.
    const auto* chosen = &name;
    Atom chosen_atom = atom;
    for (const auto& t : preferred) {
      const auto it = std::ranges::find(offered, t, &std::pair<std::string, Atom>::first);
      if (it != offered.end()) {
        chosen = &it->first;
        chosen_atom = it->second;
        break;
      }
    }
    item.types.push_back(type);
    // The type is listed before its data is asked for, so a refusal or a timeout still leaves it
    // in the item. Once the whole deadline has passed, the remaining types get no further waiting
    // time.
    auto data = convert(chosen_atom, deadline);
    if (!data) continue;  // listed without data
    item.data.emplace(type, as_utf8_if_latin1(*chosen, std::move(*data)));
  }
  if (item.types.empty()) return std::vector<p::PasteboardItem>{};
  return std::vector<p::PasteboardItem>{std::move(item)};
}

}  // namespace linux_desktop
