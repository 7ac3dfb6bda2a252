// The two sides of the CLIPBOARD selection, each on an X connection of its
// own: the owner, whose thread answers other clients' requests for what this
// backend wrote, and the reader, which asks the selection's owner for its
// content. Shared by the x11_clipboard*.cpp files only.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "x11_clipboard.h"

namespace linux_desktop {
namespace p = cua::platform;

// How long one answer from the selection's owner may take.
inline constexpr std::chrono::milliseconds kReadWait{1000};

// The owning side. Every Xlib call on its connection holds `mutex`.
struct X11Clipboard::Owner {
  // Data larger than one request goes out in pieces (INCR).
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    std::vector<std::uint8_t> data;
    std::size_t sent = 0;
  };

  Display* display = nullptr;
  Window window = 0;
  Atom clipboard = 0, targets = 0, timestamp = 0, incr = 0;
  int fixes_event_base = 0;
  std::mutex mutex;
  std::vector<p::PasteboardItem> items;  // what this backend offers while it owns the selection
  std::vector<std::pair<Atom, const std::vector<std::uint8_t>*>> offered;  // in the item's type order
  bool owned = false;
  Time owned_since = CurrentTime;
  std::int64_t count = 0;
  int releases_pending = 0;
  std::vector<Transfer> transfers;
  std::array<int, 2> wake{-1, -1};
  std::atomic<bool> stopping{false};
  std::thread thread;

  ~Owner();

  // Pieces stay well below the largest request, as other toolkits' do.
  std::size_t chunk_size() const;

  void run();

  // Handles every queued event; the caller holds the lock.
  void pump();

  // Changes this backend made itself were counted when made.
  void note_owner_change(const XFixesSelectionNotifyEvent& e);

  void set_items(std::vector<p::PasteboardItem> next);

  // A server timestamp for taking the selection, from a property change on our window.
  Time server_time();

  void serve(const XSelectionRequestEvent& req);

  bool answer(Window requestor, Atom property, Atom target);

  // The requestor took one piece: the next, and an empty one to finish.
  void continue_transfer(Window requestor, Atom property);
};

// The reading side: a read waits only for its own replies, never for the owner thread.
struct X11Clipboard::Reader {
  Display* display = nullptr;
  Window window = 0;
  Atom clipboard = 0, targets = 0, incr = 0, property = 0;
  std::mutex mutex;

  ~Reader();

  // One target's data, following INCR transfers; nullopt when refused or late.
  std::optional<std::vector<std::uint8_t>> convert(Atom target, std::chrono::steady_clock::time_point whole_deadline,
                                                   Atom* actual_type = nullptr);

  // Reads and deletes our property (deleting asks an INCR sender for more).
  std::vector<std::uint8_t> take_property(Atom& type);

  std::vector<Atom> offered_targets(std::chrono::steady_clock::time_point deadline);

  // The owner's content as one item: each type once, from its preferred target.
  std::optional<std::vector<p::PasteboardItem>> read();
};

}  // namespace linux_desktop
