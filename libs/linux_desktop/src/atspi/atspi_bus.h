// The accessibility bus spoken directly over GDBus: bounded single calls and
// pipelined batches, with every failure turned into an AXError code.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cua/ipc.h"
#include "cua/platform/accessibility.h"

typedef struct _GDBusConnection GDBusConnection;  // NOLINT: GLib's own spelling
typedef struct _GVariant GVariant;                // NOLINT
typedef struct _GError GError;                    // NOLINT

namespace linux_desktop {

struct VariantUnref {
  void operator()(GVariant* v) const;
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// The AXError a failed call stands for: a remote D-Bus error by its name, a
// local time-out as cannot-complete, a closed connection as an invalid element.
cua::platform::AXError error_code(const GError* error);

struct Call {
  // The reply's type comes from the table of the methods we call (vocabulary.cpp).
  Call(std::string to, std::string object, std::string of_interface, std::string member,
       GVariant* arguments = nullptr);
  std::string destination;
  std::string path;
  std::string interface;
  std::string method;
  GVariant* parameters = nullptr;  // floating or owned; consumed by the call
  // The GVariant type the reply's body must have; a reply of another type fails
  // the call. Null: the body is not read, and not handed out.
  const char* reply_type = nullptr;
  bool auto_start = false;  // let the bus start the service (the bus launcher only)
};

struct Reply {
  cua::platform::AXError error = cua::platform::ax::kSuccess;
  VariantPtr body;  // on success, the reply tuple of the call's reply type (null when it names none)
  std::vector<cua::ipc::UniqueFd> fds;  // the descriptors it carried, which its 'h' values index
};

// A reply body of the type a call expects. Every body the bus hands out has
// passed this; the reply readers' fuzz target passes its bodies through it too.
bool reply_fits(GVariant* body, const char* reply_type);

// A signal as it reaches the connection: who sent it, from which object, and
// what it says (AT-SPI events carry their kind's detail, as "add" or "accessible-name").
struct Signal {
  std::string sender;
  std::string path;
  std::string interface;
  std::string member;
  std::string detail;  // the first string of the body, when it starts with one
};
// Runs on GDBus's reading thread: it must be quick and must not call the bus.
using SignalHandler = std::function<void(const Signal&)>;

struct BusInbox;

class AccessibilityBus {
 public:
  // The bus of the display's session: the address the root window names
  // (AT_SPI_BUS), else the one org.a11y.Bus hands out on the session bus.
  static std::expected<std::shared_ptr<AccessibilityBus>, std::string> connect(
      const std::string& address);
  ~AccessibilityBus();
  AccessibilityBus(const AccessibilityBus&) = delete;
  AccessibilityBus& operator=(const AccessibilityBus&) = delete;

  Reply call(Call call, std::chrono::milliseconds timeout);
  // The calls pipelined, at most `window` in flight, the whole batch within
  // `timeout`; each result in its slot. A call that times out marks the peer
  // as hung: the calls not yet sent fail with cannot-complete instead of
  // waiting their turn.
  std::vector<Reply> call_all(std::vector<Call> calls, std::chrono::milliseconds timeout,
                              std::size_t window = 64);
  // Registers this connection as a listener of one rare event (again, so the
  // applications hear of it). GTK 3 applications keep their tree cache
  // (Cache.GetItems) only while some client listens for an event, and one that
  // started after the first registration may not have heard of it.
  void announce_listener(std::chrono::milliseconds timeout);
  // Every signal the bus routes to this connection goes to `handler` (one at a time; null: none).
  void on_signals(SignalHandler handler);
  // org.freedesktop.DBus.AddMatch and RemoveMatch: which signals the bus routes here.
  cua::platform::AXError add_match(const std::string& rule, std::chrono::milliseconds timeout);
  void remove_match(const std::string& rule, std::chrono::milliseconds timeout);
  // The peer closed the connection (the bus went away).
  [[nodiscard]] bool closed() const;
  // The process behind a bus name (the bus daemon answers, not the peer).
  std::expected<std::int32_t, cua::platform::AXError> pid_of(const std::string& bus_name,
                                                             std::chrono::milliseconds timeout);

 private:
  AccessibilityBus(GDBusConnection* connection, BusInbox* inbox);
  GDBusConnection* connection_;
  BusInbox* inbox_;  // the calls awaiting replies; freed with the connection's filter
  unsigned filter_id_ = 0;
};

// The accessibility bus address a session bus hands out (org.a11y.Bus.GetAddress).
std::expected<std::string, std::string> accessibility_bus_address_from_session(
    const std::string& session_bus_address, std::chrono::milliseconds timeout);

}  // namespace linux_desktop
