// The owning side of the selection: answering TARGETS, TIMESTAMP and data
// requests (in INCR pieces when large), and counting other clients' takes.
#include <X11/Xatom.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "clipboard_targets.h"
#include "x11_clipboard_sides.h"
#include "x11_connection.h"

namespace linux_desktop {
namespace {

constexpr std::size_t kIncrPiece = 256 * 1024;

}  // namespace

// The thread is stopped and joined first, so the owner thread no longer uses the connection when
// the Xlib calls below run without the mutex.
X11Clipboard::Owner::~Owner() {
  if (thread.joinable()) {
    stopping = true;
    const char byte = 0;
    // The byte ends the poll in run() at once; without it the join could wait out the 500 ms
    // timeout.
    [[maybe_unused]] const auto n = ::write(wake[1], &byte, 1);
    thread.join();
  }
  if (display != nullptr && !x11_connection_lost(display)) {
    if (owned) XSetSelectionOwner(display, clipboard, None, CurrentTime);
    XSync(display, False);
  }
  close_x_connection(display);
  for (const int fd : wake) {
    if (fd >= 0) ::close(fd);
  }
}

std::size_t X11Clipboard::Owner::chunk_size() const {
  // Both limits count 4-byte units, and the extended one is 0 when the server lacks big requests.
  // Half the limit is used: 65535 units give 131070 bytes, while 4194303 units would give 8388606
  // and are cut to 262144.
  const long max = XExtendedMaxRequestSize(display) > 0 ? XExtendedMaxRequestSize(display) : XMaxRequestSize(display);
  return std::min<std::size_t>(kIncrPiece, static_cast<std::size_t>(max) * 4 / 2);
}

void X11Clipboard::Owner::run() {
  // A lost connection has nothing more to serve (and its socket would wake the poll at once).
  while (!stopping && !x11_connection_lost(display)) {
    std::array<pollfd, 2> fds{{{ConnectionNumber(display), POLLIN, 0}, {wake[0], POLLIN, 0}}};
    {
      // The lock covers the pump but not the poll, so other threads can use the connection while
      // this one sleeps. Their calls may pull events into Xlib's queue without leaving the socket
      // readable; the poll's timeout gets those handled within about half a second.
      std::lock_guard lock(mutex);
      pump();
    }
    ::poll(fds.data(), fds.size(), 500);
  }
}

void X11Clipboard::Owner::pump() {
  if (x11_connection_lost(display)) return;  // a lost connection takes no more calls
  while (XPending(display) > 0) {
    XEvent e;
    XNextEvent(display, &e);
    if (e.type == SelectionRequest) {
      serve(e.xselectionrequest);
    } else if (e.type == SelectionClear && e.xselectionclear.selection == clipboard) {
      owned = false;
      // Transfers under way go on, since each holds its own copy of the data.
      set_items({});
    } else if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete) {
      continue_transfer(e.xproperty.window, e.xproperty.atom);
    } else if (e.type == fixes_event_base + XFixesSelectionNotify) {
      note_owner_change(reinterpret_cast<const XFixesSelectionNotifyEvent&>(e));
    }
  }
}

void X11Clipboard::Owner::note_owner_change(const XFixesSelectionNotifyEvent& e) {
  if (e.selection != clipboard || e.owner == window) return;
  // Each pending release of our own swallows one notice without an owner: with one pending, the
  // first such notice leaves count alone and the next raises it.
  if (e.owner == None && releases_pending > 0) {
    --releases_pending;
    return;
  }
  ++count;
}

void X11Clipboard::Owner::set_items(std::vector<p::PasteboardItem> next) {
  items = std::move(next);
  // The entries point into the previous items' data, so they must be rebuilt whenever the items
  // change.
  offered.clear();
  if (items.empty()) return;
  // Other clients see one item, as the selection holds one.
  for (const auto& type : items.front().types) {
    const auto* data = items.front().data_for_type(type);
    if (data == nullptr) continue;
    for (const auto& target : targets_for_type(type)) {
      offered.emplace_back(XInternAtom(display, target.c_str(), False), data);
    }
  }
}

Time X11Clipboard::Owner::server_time() {
  // Appending zero bytes leaves the property's content alone but still makes the server send a
  // PropertyNotify with its time. This needs PropertyChangeMask selected on the window; when no
  // such event is queued, the result is CurrentTime.
  XChangeProperty(display, window, timestamp, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
  XSync(display, False);
  XEvent e;
  if (XCheckTypedWindowEvent(display, window, PropertyNotify, &e)) return e.xproperty.time;
  return CurrentTime;
}

void X11Clipboard::Owner::serve(const XSelectionRequestEvent& req) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = req.display;
  reply.requestor = req.requestor;
  reply.selection = req.selection;
  reply.target = req.target;
  reply.time = req.time;
  const Atom property = req.property != None ? req.property : req.target;  // obsolete requestors
  // The data is written before the notification goes out, as the requestor reads the property on
  // hearing it. None tells it that the request was refused.
  reply.property = answer(req.requestor, property, req.target) ? property : None;
  XSendEvent(display, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(display);
}

bool X11Clipboard::Owner::answer(Window requestor, Atom property, Atom target) {
  if (!owned) return false;
  if (target == targets) {
    std::vector<Atom> list{targets, timestamp};
    for (const auto& [atom, data] : offered) list.push_back(atom);
    XChangeProperty(display, requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
    return true;
  }
  if (target == timestamp) {
    const long t = static_cast<long>(owned_since);
    XChangeProperty(display, requestor, property, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&t), 1);
    return true;
  }
  const auto it = std::ranges::find(offered, target, &std::pair<Atom, const std::vector<std::uint8_t>*>::first);
  if (it == offered.end()) return false;
  const auto& data = *it->second;
  if (data.size() > chunk_size()) {
    // Selected before the INCR marker is written, so that the requestor's deletion of it is seen;
    // that deletion sets off the first piece.
    XSelectInput(display, requestor, PropertyChangeMask);
    const long size = static_cast<long>(data.size());
    XChangeProperty(display, requestor, property, incr, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    transfers.push_back({requestor, property, target, data, 0});
    return true;
  }
  XChangeProperty(display, requestor, property, target, 8, PropModeReplace, data.data(), static_cast<int>(data.size()));
  return true;
}

void X11Clipboard::Owner::continue_transfer(Window requestor, Atom property) {
  const auto it = std::ranges::find_if(
      transfers, [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
  if (it == transfers.end()) return;
  // With a chunk of 262144, 600000 bytes go out as 262144, 262144 and 75712, then n is 0 and the
  // empty piece marks the end.
  const std::size_t n = std::min(chunk_size(), it->data.size() - it->sent);
  XChangeProperty(display, requestor, property, it->type, 8, PropModeReplace, it->data.data() + it->sent,
                  static_cast<int>(n));
  it->sent += n;
  if (n == 0) {
    XSelectInput(display, requestor, NoEventMask);
    transfers.erase(it);
  }
  XFlush(display);
}

}  // namespace linux_desktop
