/*
 * Offers and reads the X11 CLIPBOARD selection over two connections. The X server stores no
 * clipboard data: the owning client answers each request, so written items stay in Owner, whose
 * thread serves them until another client takes the selection. Reads go through Reader, except
 * while this object is the owner, when the items come straight from memory. The thread and the
 * public methods share Owner's state under its mutex, and pump() brings that state up to date from
 * queued events. On destruction, content still owned is passed to a separate keeper program.
 */
#include "x11_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "clipboard_targets.h"
#include "cua/pasteboard.h"
#include "x11_connection.h"

namespace linux_desktop {
namespace {

namespace p = cua::platform;
using Clock = std::chrono::steady_clock;

// Limit for one target's answer, including all its INCR pieces; hand_to_keeper() allows three
// times as long.
constexpr std::chrono::milliseconds kReadWait{1000};
constexpr std::size_t kIncrPiece = 256 * 1024;
// Limit for a whole read, the target list and every conversion together, so that an owner with
// many slow targets cannot cost a full kReadWait for each.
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
    // Leaves other events queued, and flushes pending requests when there is no match, so a
    // request just made does get sent.
    if (XCheckTypedWindowEvent(d, window, type, &out)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    // Sleeps in slices of at most 50 ms, so the queue is looked at again even if the socket stays
    // quiet: with 1000 ms left it sleeps 50, with 20 left it sleeps 20.
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 50)));
  }
}

// The keeper program beside the running one.
std::filesystem::path keeper_path() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self.parent_path() / kClipboardKeeper;
}

}  // namespace

// The owning side: its own connection and window, and the thread that answers
// other clients' requests. Every Xlib call on the connection holds `mutex`.
struct X11Clipboard::Owner {
  // Data larger than one request goes out in pieces (INCR).
  struct Transfer {
    Window requestor;
    Atom property;
    // Kept for the pieces, because the property that announces the transfer has the type INCR
    // instead.
    Atom type;
    // A copy, so a transfer under way can finish after another client has taken the selection and
    // set_items() has dropped the items.
    std::vector<std::uint8_t> data;
    std::size_t sent = 0;
  };

  Display* display = nullptr;
  Window window = 0;
  Atom clipboard = 0, targets = 0, timestamp = 0, incr = 0;
  // The server assigns extension event numbers at run time; pump() adds this base to recognise
  // XFixes notices.
  int fixes_event_base = 0;
  std::mutex mutex;
  std::vector<p::PasteboardItem> items;  // what this backend offers while it owns the selection
  // The pointers refer into `items`, so the two may only change together, as set_items() does.
  std::vector<std::pair<Atom, const std::vector<std::uint8_t>*>> offered;  // in the item's type order
  // True from a confirmed write until another client takes the selection or an empty write
  // releases it.
  bool owned = false;
  // The server time at which the selection was taken, also given to clients that ask for
  // TIMESTAMP.
  Time owned_since = CurrentTime;
  std::int64_t count = 0;
  // Releases made by write() whose notices are still to come. Those notices name no owner, just
  // like another client's release, so only this number tells them apart.
  int releases_pending = 0;
  std::vector<Transfer> transfers;
  // The thread polls the read end; the destructor writes to the other end to wake it.
  std::array<int, 2> wake{-1, -1};
  std::atomic<bool> stopping{false};
  std::thread thread;

  // The thread has to end first, since it uses both the connection and the pipe. It is not
  // joinable when open() failed before starting it.
  ~Owner() {
    if (thread.joinable()) {
      stopping = true;
      const char byte = 0;
      // The result may be ignored: `stopping` is already set, and the thread's poll returns within
      // 500 ms anyway.
      [[maybe_unused]] const auto n = ::write(wake[1], &byte, 1);
      thread.join();
    }
    if (display != nullptr && !x11_connection_lost(display)) {
      // Skipped once another client, such as the keeper, has taken over.
      if (owned) XSetSelectionOwner(display, clipboard, None, CurrentTime);
      XSync(display, False);
    }
    close_x_connection(display);
    for (const int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Pieces stay well below the largest request, as other toolkits' do.
  std::size_t chunk_size() const {
    // Request sizes count units of four bytes, and half the maximum is used: 65535 units allow
    // 131070 bytes, while a much larger maximum is cut to kIncrPiece. The extended size is 0 when
    // the server lacks big requests.
    const long max = XExtendedMaxRequestSize(display) > 0 ? XExtendedMaxRequestSize(display) : XMaxRequestSize(display);
    return std::min<std::size_t>(kIncrPiece, static_cast<std::size_t>(max) * 4 / 2);
  }

  void run() {
    // A lost connection has nothing more to serve (and its socket would wake the poll at once).
    while (!stopping && !x11_connection_lost(display)) {
      std::array<pollfd, 2> fds{{{ConnectionNumber(display), POLLIN, 0}, {wake[0], POLLIN, 0}}};
      {
        // Locked only while handling events, not during the poll, so other methods can use the
        // connection meanwhile. Pumping comes first because events Xlib has already read no longer
        // wake the socket; the 500 ms timeout catches those another thread's call reads in later.
        std::lock_guard lock(mutex);
        pump();
      }
      ::poll(fds.data(), fds.size(), 500);
    }
  }

  // Handles every queued event; the caller holds the lock.
  void pump() {
    if (x11_connection_lost(display)) return;  // a lost connection takes no more calls
    while (XPending(display) > 0) {
      XEvent e;
      XNextEvent(display, &e);
      if (e.type == SelectionRequest) {
        serve(e.xselectionrequest);
      } else if (e.type == SelectionClear && e.xselectionclear.selection == clipboard) {
        // Another client owns the selection now, so the data is of no more use here and is freed.
        owned = false;
        set_items({});
      } else if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete) {
        continue_transfer(e.xproperty.window, e.xproperty.atom);
      } else if (e.type == fixes_event_base + XFixesSelectionNotify) {
        note_owner_change(reinterpret_cast<const XFixesSelectionNotifyEvent&>(e));
      }
    }
  }

  // Changes this backend made itself were counted when made.
  void note_owner_change(const XFixesSelectionNotifyEvent& e) {
    if (e.selection != clipboard || e.owner == window) return;
    // Example: write({}) raises `count` by one and sets releases_pending to 1; the notice with no
    // owner then brings it back to 0 and leaves `count` alone.
    if (e.owner == None && releases_pending > 0) {
      --releases_pending;
      return;
    }
    ++count;
  }

  void set_items(std::vector<p::PasteboardItem> next) {
    items = std::move(next);
    offered.clear();
    if (items.empty()) return;
    // Other clients see one item, as the selection holds one.
    for (const auto& type : items.front().types) {
      const auto* data = items.front().data_for_type(type);
      if (data == nullptr) continue;
      // One type can be offered under several target names, all pointing to the same bytes.
      for (const auto& target : targets_for_type(type)) {
        offered.emplace_back(XInternAtom(display, target.c_str(), False), data);
      }
    }
  }

  // A server timestamp for taking the selection, from a property change on our window.
  Time server_time() {
    // Appending zero bytes changes nothing in the property but still causes a PropertyNotify,
    // which carries the server's time. This relies on the PropertyChangeMask selected in open().
    XChangeProperty(display, window, timestamp, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    XSync(display, False);
    XEvent e;
    if (XCheckTypedWindowEvent(display, window, PropertyNotify, &e)) return e.xproperty.time;
    return CurrentTime;
  }

  void serve(const XSelectionRequestEvent& req) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = req.display;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    const Atom property = req.property != None ? req.property : req.target;  // obsolete requestors
    // The property is written before the reply goes out, because the requestor reads it on being
    // notified. A property of None in the reply means refusal.
    reply.property = answer(req.requestor, property, req.target) ? property : None;
    XSendEvent(display, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(display);
  }

  bool answer(Window requestor, Atom property, Atom target) {
    if (!owned) return false;
    if (target == targets) {
      std::vector<Atom> list{targets, timestamp};
      for (const auto& [atom, data] : offered) list.push_back(atom);
      // Xlib takes format 32 data as an array of long, even where long has 64 bits; Atom is an
      // unsigned long and fits as it is.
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
      // Selected before the INCR property is written, so its deletion, which asks for the first
      // piece, cannot be missed.
      XSelectInput(display, requestor, PropertyChangeMask);
      // The announcement holds only the size; the data follows from continue_transfer() as the
      // requestor deletes each property.
      const long size = static_cast<long>(data.size());
      XChangeProperty(display, requestor, property, incr, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&size), 1);
      transfers.push_back({requestor, property, target, data, 0});
      return true;
    }
    XChangeProperty(display, requestor, property, target, 8, PropModeReplace, data.data(),
                    static_cast<int>(data.size()));
    return true;
  }

  // The requestor took one piece: the next, and an empty one to finish.
  void continue_transfer(Window requestor, Atom property) {
    const auto it = std::ranges::find_if(
        transfers, [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
    if (it == transfers.end()) return;
    // With pieces of 262144 bytes, 600000 bytes go out as 262144, 262144, 75712 and then 0. The
    // empty piece tells the requestor that the data is complete, and only then is the transfer
    // dropped.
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
};

// The reading side: a connection and window of its own, so a read waits only
// for its own replies and never for the owner thread.
struct X11Clipboard::Reader {
  Display* display = nullptr;
  Window window = 0;
  Atom clipboard = 0, targets = 0, incr = 0, property = 0;
  // Lets one read run at a time, since all answers arrive in the same property and event queue.
  std::mutex mutex;

  ~Reader() {
    if (display != nullptr) close_x_connection(display);
  }

  // One target's data, following INCR transfers; nullopt when refused or late.
  std::optional<std::vector<std::uint8_t>> convert(Atom target, Clock::time_point whole_deadline,
                                                   Atom* actual_type = nullptr) {
    // Removes what a late answer to an earlier request may have left behind.
    XDeleteProperty(display, window, property);
    XConvertSelection(display, clipboard, target, property, window, CurrentTime);
    XFlush(display);
    XEvent e;
    // The nearer limit wins: 2.5 s into a read, only 0.5 s remain for this target.
    const auto deadline = std::min(whole_deadline, Clock::now() + kReadWait);
    if (!wait_event(display, window, SelectionNotify, e, deadline) || e.xselection.property == None) {
      return std::nullopt;
    }
    // Property events so far are the answer's own; only those after it bring INCR pieces.
    for (XEvent old; XCheckTypedWindowEvent(display, window, PropertyNotify, &old);) {
    }
    Atom type = None;
    auto data = take_property(type);
    if (actual_type != nullptr) *actual_type = type;
    if (type != incr) return data;
    std::vector<std::uint8_t> whole;
    for (;;) {
      XEvent n;
      // Deleting the property in take_property() raises events too, so only a new value of this
      // property counts as a piece.
      do {
        if (!wait_event(display, window, PropertyNotify, n, deadline)) return std::nullopt;
      } while (n.xproperty.atom != property || n.xproperty.state != PropertyNewValue);
      Atom piece_type = None;
      const auto piece = take_property(piece_type);
      if (piece.empty()) return whole;
      whole.insert(whole.end(), piece.begin(), piece.end());
    }
  }

  // Reads and deletes our property (deleting asks an INCR sender for more).
  std::vector<std::uint8_t> take_property(Atom& type) {
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    std::vector<std::uint8_t> out;
    // The length is in units of four bytes, so this asks for nearly 2 GiB and gets the property in
    // one call. The True argument deletes it once read.
    if (XGetWindowProperty(display, window, property, 0, 0x1FFFFFFF, True, AnyPropertyType, &type, &format,
                           &count, &remaining, &data) == Success &&
        data != nullptr) {
      // Format 32 items arrive as longs, eight bytes each on 64-bit Linux, so three atoms make 24
      // bytes; format 8 gives one byte per item.
      const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
      out.assign(data, data + count * unit);
      XFree(data);
    }
    return out;
  }

  std::vector<Atom> offered_targets(Clock::time_point deadline) {
    Atom type = None;
    const auto raw = convert(targets, deadline, &type);
    // An owner that refuses TARGETS, or answers with another type, counts as offering nothing.
    if (!raw || type != XA_ATOM) return {};
    std::vector<Atom> atoms(raw->size() / sizeof(long));
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      long value = 0;
      std::memcpy(&value, raw->data() + i * sizeof(long), sizeof(long));
      atoms[i] = static_cast<Atom>(value);
    }
    return atoms;
  }

  // The owner's content as one item: each type once, from its preferred target.
  std::optional<std::vector<p::PasteboardItem>> read() {
    const auto deadline = Clock::now() + kWholeReadWait;
    // No owner means an empty clipboard, reported as an empty list rather than as a failure.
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
      // Several targets can stand for one type; the first one fixes its place in the order and the
      // rest are skipped, also when its data could not be had.
      if (item.data.contains(type) || std::ranges::find(item.types, type) != item.types.end()) continue;
      // The type's preferred target among those offered.
      const auto preferred = targets_for_type(type);
      const auto* chosen = &name;
      Atom chosen_atom = atom;
      // The order of `preferred` decides, not the owner's; if none of its names is offered, the
      // target that led here is used.
      for (const auto& t : preferred) {
        const auto it = std::ranges::find(offered, t, &std::pair<std::string, Atom>::first);
        if (it != offered.end()) {
          chosen = &it->first;
          chosen_atom = it->second;
          break;
        }
      }
      // Added before the conversion, so a type whose data is refused or late stays listed.
      item.types.push_back(type);
      auto data = convert(chosen_atom, deadline);
      if (!data) continue;  // listed without data
      item.data.emplace(type, as_utf8_if_latin1(*chosen, std::move(*data)));
    }
    if (item.types.empty()) return std::vector<p::PasteboardItem>{};
    return std::vector<p::PasteboardItem>{std::move(item)};
  }
};

std::expected<std::unique_ptr<X11Clipboard>, std::string> X11Clipboard::open(const std::string& name) {
  auto owner = std::make_unique<Owner>();
  auto reader = std::make_unique<Reader>();
  owner->display = open_x_connection(name);
  reader->display = open_x_connection(name);
  if (owner->display == nullptr || reader->display == nullptr) {
    return std::unexpected("cannot open X display \"" + name + "\"");
  }
  int error_base = 0;
  // XFixes reports when other clients take or drop the selection, which change_count() depends on.
  if (!XFixesQueryExtension(owner->display, &owner->fixes_event_base, &error_base)) {
    return std::unexpected("the X display has no XFixes extension");
  }
  for (Display* d : {owner->display, reader->display}) {
    // A tiny window that is never mapped. Property events on it give the owner its server time and
    // the reader its INCR pieces.
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, w, PropertyChangeMask);
    (d == owner->display ? owner->window : reader->window) = w;
  }
  Display* od = owner->display;
  owner->clipboard = XInternAtom(od, "CLIPBOARD", False);
  owner->targets = XInternAtom(od, "TARGETS", False);
  owner->timestamp = XInternAtom(od, "TIMESTAMP", False);
  owner->incr = XInternAtom(od, "INCR", False);
  // Besides a new owner, this reports the owner's window being destroyed or its client
  // disconnecting, both of which leave the selection without an owner.
  XFixesSelectSelectionInput(od, owner->window, owner->clipboard,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  Display* rd = reader->display;
  reader->clipboard = XInternAtom(rd, "CLIPBOARD", False);
  reader->targets = XInternAtom(rd, "TARGETS", False);
  reader->incr = XInternAtom(rd, "INCR", False);
  reader->property = XInternAtom(rd, "BRISQ_CUA_CLIPBOARD", False);
  XSync(od, False);
  XSync(rd, False);
  if (::pipe2(owner->wake.data(), O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected("cannot make a pipe");
  // The Owner stays at this address when its unique_ptr moves into the X11Clipboard, and its
  // destructor joins the thread. The thread starts last, when all the fields it reads are set.
  Owner* raw = owner.get();
  owner->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(owner), std::move(reader), name));
}

X11Clipboard::X11Clipboard(std::unique_ptr<Owner> owner, std::unique_ptr<Reader> reader, std::string display)
    : owner_(std::move(owner)), reader_(std::move(reader)), display_(std::move(display)) {}

// The members are destroyed only after this body, so the owner thread goes on answering requests
// while the keeper takes over.
X11Clipboard::~X11Clipboard() { hand_to_keeper(); }

// Starts the keeper with the items on its input and waits (bounded) until it
// owns the selection; without a keeper the selection ends with this process.
void X11Clipboard::hand_to_keeper() {
  std::string bytes;
  {
    // Held just long enough to copy the content; the thread needs the lock to serve others during
    // the hand-over.
    std::lock_guard lock(owner_->mutex);
    owner_->pump();
    if (!owner_->owned || owner_->items.empty() || x11_connection_lost(owner_->display)) return;
    bytes = cua::encode_pasteboard_items(owner_->items);
  }
  const auto program = keeper_path();
  std::array<int, 2> input{-1, -1};
  // Close-on-exec keeps the write end out of the keeper, which would otherwise hold its own input
  // open and never reach the end of it. The copy made on descriptor 0 stays open.
  if (program.empty() || ::pipe2(input.data(), O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // In a session of its own, the keeper is not ended by signals meant for this process's terminal
  // or group.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  const std::string path = program.string();
  std::array<char*, 3> argv{const_cast<char*>(path.c_str()), const_cast<char*>(display_.c_str()), nullptr};
  // A clean environment, but for the display's authority file.
  std::string authority;
  if (const char* file = std::getenv("XAUTHORITY")) authority = std::string("XAUTHORITY=") + file;
  std::array<char*, 2> envp{authority.empty() ? nullptr : authority.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(input[0]);
  if (spawned == 0) {
    // A write may take only part of the bytes, and blocks while the pipe is full until the keeper
    // reads. Closing the write end afterwards marks the end of the data.
    for (std::string_view rest = bytes; !rest.empty();) {
      const ssize_t n = ::write(input[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  ::close(input[1]);
  if (spawned != 0) return;
  // Up to 3 s. The keeper's taking the selection arrives as a SelectionClear, which
  // owns_selection() pumps and so returns false.
  const auto deadline = Clock::now() + kReadWait * 3;
  while (Clock::now() < deadline && owns_selection()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void X11Clipboard::wait_until_taken() {
  // Also ends when the connection is lost. The poll is bounded because the owner thread may read
  // the event first, leaving nothing on the socket to wake this one.
  while (owns_selection()) {
    pollfd fd{ConnectionNumber(owner_->display), POLLIN, 0};
    ::poll(&fd, 1, 500);
  }
}

std::int64_t X11Clipboard::change_count() {
  std::lock_guard lock(owner_->mutex);
  if (x11_connection_lost(owner_->display)) return owner_->count;
  XSync(owner_->display, False);  // notifications sent before now are queued
  owner_->pump();
  return owner_->count;
}

bool X11Clipboard::owns_selection() {
  std::lock_guard lock(owner_->mutex);
  if (x11_connection_lost(owner_->display)) return false;  // the selection went with the server
  XSync(owner_->display, False);
  owner_->pump();
  return owner_->owned;
}

std::optional<std::vector<p::PasteboardItem>> X11Clipboard::items() {
  if (x11_connection_lost(owner_->display) || x11_connection_lost(reader_->display)) return std::nullopt;
  {
    std::lock_guard lock(owner_->mutex);
    XSync(owner_->display, False);
    owner_->pump();
    if (owner_->owned) return owner_->items;  // every item, not only the one others see
  }
  // Taken after the owner's lock is released, so a slow read of up to kWholeReadWait does not hold
  // up the owner thread.
  std::lock_guard lock(reader_->mutex);
  return reader_->read();
}

std::int64_t X11Clipboard::write(const std::vector<p::PasteboardItem>& items) {
  std::lock_guard lock(owner_->mutex);
  Owner& o = *owner_;
  if (x11_connection_lost(o.display)) return o.count;
  // Older events go first: a SelectionClear still queued from before would otherwise wipe the new
  // items.
  o.pump();
  o.transfers.clear();
  o.set_items(items);
  if (items.empty()) {
    // Cleared: nobody owns the selection, as after clearContents nothing is offered.
    if (o.owned || XGetSelectionOwner(o.display, o.clipboard) != None) {
      ++o.releases_pending;  // counted here, not again when the notification comes
      XSetSelectionOwner(o.display, o.clipboard, None, CurrentTime);
      o.owned = false;
    }
  } else {
    o.owned_since = o.server_time();
    XSetSelectionOwner(o.display, o.clipboard, o.window, o.owned_since);
    // Asked back because the server silently ignores a request whose time is older than the last
    // change of owner.
    o.owned = XGetSelectionOwner(o.display, o.clipboard) == o.window;
  }
  XSync(o.display, False);
  return ++o.count;
}

}  // namespace linux_desktop
