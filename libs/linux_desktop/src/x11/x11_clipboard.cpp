// The CLIPBOARD selection as the pasteboard: its two sides opened together,
// and the hand-off to the keeper when this backend ends while it owns the selection.
#include "x11_clipboard.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "cua/pasteboard.h"
#include "x11_clipboard_sides.h"
#include "x11_connection.h"

namespace linux_desktop {
namespace {

using Clock = std::chrono::steady_clock;

// The keeper program beside the running one.
std::filesystem::path keeper_path() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self.parent_path() / kClipboardKeeper;
}

}  // namespace

std::expected<std::unique_ptr<X11Clipboard>, std::string> X11Clipboard::open(const std::string& name) {
  auto owner = std::make_unique<Owner>();
  auto reader = std::make_unique<Reader>();
  owner->display = open_x_connection(name);
  reader->display = open_x_connection(name);
  if (owner->display == nullptr || reader->display == nullptr) {
    return std::unexpected("cannot open X display \"" + name + "\"");
  }
  int error_base = 0;
  if (!XFixesQueryExtension(owner->display, &owner->fixes_event_base, &error_base)) {
    return std::unexpected("the X display has no XFixes extension");
  }
  for (Display* d : {owner->display, reader->display}) {
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, w, PropertyChangeMask);
    (d == owner->display ? owner->window : reader->window) = w;
  }
  Display* od = owner->display;
  owner->clipboard = XInternAtom(od, "CLIPBOARD", False);
  owner->targets = XInternAtom(od, "TARGETS", False);
  owner->timestamp = XInternAtom(od, "TIMESTAMP", False);
  owner->incr = XInternAtom(od, "INCR", False);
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
  Owner* raw = owner.get();
  owner->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(owner), std::move(reader), name));
}

X11Clipboard::X11Clipboard(std::unique_ptr<Owner> owner, std::unique_ptr<Reader> reader, std::string display)
    : owner_(std::move(owner)), reader_(std::move(reader)), display_(std::move(display)) {}

X11Clipboard::~X11Clipboard() { hand_to_keeper(); }

// Starts the keeper with the items on its input and waits (bounded) until it
// owns the selection; without a keeper the selection ends with this process.
void X11Clipboard::hand_to_keeper() {
  std::string bytes;
  {
    std::lock_guard lock(owner_->mutex);
    owner_->pump();
    if (!owner_->owned || owner_->items.empty() || x11_connection_lost(owner_->display)) return;
    bytes = cua::encode_pasteboard_items(owner_->items);
  }
  const auto program = keeper_path();
  std::array<int, 2> input{-1, -1};
  if (program.empty() || ::pipe2(input.data(), O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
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
    for (std::string_view rest = bytes; !rest.empty();) {
      const ssize_t n = ::write(input[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  ::close(input[1]);
  if (spawned != 0) return;
  const auto deadline = Clock::now() + kReadWait * 3;
  while (Clock::now() < deadline && owns_selection()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void X11Clipboard::wait_until_taken() {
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
  std::lock_guard lock(reader_->mutex);
  return reader_->read();
}

std::optional<std::int64_t> X11Clipboard::write(const std::vector<p::PasteboardItem>& items) {
  std::lock_guard lock(owner_->mutex);
  Owner& o = *owner_;
  if (x11_connection_lost(o.display)) return std::nullopt;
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
    o.owned = XGetSelectionOwner(o.display, o.clipboard) == o.window;
  }
  XSync(o.display, False);
  // The selection not taken (another client's is newer), or the server gone meanwhile.
  if ((!items.empty() && !o.owned) || x11_connection_lost(o.display)) return std::nullopt;
  return ++o.count;
}

}  // namespace linux_desktop
