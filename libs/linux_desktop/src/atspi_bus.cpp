/*
 * Makes blocking D-Bus method calls over a connection of its own and turns each outcome into a
 * Reply that holds either a body or an accessibility error code. A single call is a batch of one.
 * The calls of a batch go out asynchronously, up to a window's worth at a time, and complete on a
 * main context made for that batch, so the caller's own main loop is not run meanwhile. Once one
 * call cannot complete, the unsent rest is answered with the same error instead of being sent. The
 * argument variants belong to the batch, which hands each to GDBus or releases it.
 */
#include "atspi_bus.h"

#include <gio/gio.h>

#include <algorithm>
#include <deque>

#include "vocabulary.h"

namespace linux_desktop {
namespace ax = cua::platform::ax;

void VariantUnref::operator()(GVariant* v) const {
  if (v != nullptr) g_variant_unref(v);
}

// Remote errors are tested first because the peer's own error name is the most exact; GLib may
// also give such an error a local domain and code. No error at all maps to success, and whatever
// no branch recognises is a plain failure.
cua::platform::AXError error_code(const GError* error) {
  if (error == nullptr) return ax::kSuccess;
  if (g_dbus_error_is_remote_error(error)) {
    gchar* name = g_dbus_error_get_remote_error(error);
    const auto code = map_dbus_error(name != nullptr ? name : "");
    g_free(name);
    return code;
  }
  if (error->domain == G_IO_ERROR) {
    // A timeout becomes the code that stops a batch, while a closed connection becomes an invalid
    // element, which does not.
    if (error->code == G_IO_ERROR_TIMED_OUT) return ax::kCannotComplete;
    if (error->code == G_IO_ERROR_CLOSED) return ax::kInvalidUIElement;
  }
  if (error->domain == G_DBUS_ERROR) {
    // Local errors with a D-Bus code (no reply, disconnected, ...).
    const char* name = nullptr;
    // The local codes are turned back into D-Bus names so that local and remote errors go through
    // the same mapping.
    switch (error->code) {
      case G_DBUS_ERROR_NO_REPLY: name = "org.freedesktop.DBus.Error.NoReply"; break;
      case G_DBUS_ERROR_TIMEOUT: name = "org.freedesktop.DBus.Error.Timeout"; break;
      case G_DBUS_ERROR_TIMED_OUT: name = "org.freedesktop.DBus.Error.TimedOut"; break;
      case G_DBUS_ERROR_DISCONNECTED: name = "org.freedesktop.DBus.Error.Disconnected"; break;
      case G_DBUS_ERROR_SERVICE_UNKNOWN: name = "org.freedesktop.DBus.Error.ServiceUnknown"; break;
      case G_DBUS_ERROR_UNKNOWN_METHOD: name = "org.freedesktop.DBus.Error.UnknownMethod"; break;
      case G_DBUS_ERROR_UNKNOWN_OBJECT: name = "org.freedesktop.DBus.Error.UnknownObject"; break;
      default: break;
    }
    if (name != nullptr) return map_dbus_error(name);
  }
  return ax::kFailure;
}

namespace {

// GDBus takes an int and reads -1 as its own default, so the range is held to 1 ms up to ten
// minutes: 0 becomes 1, and an hour becomes 600000.
int timeout_ms(std::chrono::milliseconds timeout) {
  return static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 1, 600000));
}

Reply finish(GDBusConnection* connection, GAsyncResult* result) {
  GError* error = nullptr;
  GVariant* body = g_dbus_connection_call_finish(connection, result, &error);
  Reply reply;
  if (body == nullptr) {
    reply.error = error_code(error);
    // A missing body must not pass for success, even when no error was set to explain it.
    if (reply.error == ax::kSuccess) reply.error = ax::kFailure;
  }
  reply.body.reset(body);
  if (error != nullptr) g_error_free(error);
  return reply;
}

// The state of one pipelined batch, driven on a private main context.
struct Batch {
  GDBusConnection* connection;
  // Borrowed from call_all, whose frame outlives the batch.
  std::vector<Call>* calls;
  std::vector<Reply> replies;
  // Index of the first call not yet sent; after a hang it runs on to the end as the rest are
  // answered.
  std::size_t next = 0;
  std::size_t in_flight = 0;
  bool hung = false;
  int timeout = 0;

  struct Slot {
    Batch* batch;
    std::size_t index;
  };
  // A deque, because GDBus holds the address of each slot until its call completes, and adding at
  // the end of a deque leaves the earlier elements where they are. A vector would move them.
  std::deque<Slot> slots;

  void send_next() {
    Call& call = (*calls)[next];
    Slot& slot = slots.emplace_back(Slot{this, next});
    ++next;
    ++in_flight;
    // The call gives up its pointer here, since GDBus consumes the floating reference; nothing may
    // release it a second time.
    GVariant* parameters = call.parameters;
    call.parameters = nullptr;
    g_dbus_connection_call(connection, call.destination.c_str(), call.path.c_str(),
                           call.interface.c_str(), call.method.c_str(), parameters, nullptr,
                           call.auto_start ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout, nullptr, &Batch::done, &slot);
  }

  // Runs inside call_all's own iteration of the context, on the same thread, so the counters need
  // no lock. The slot's index puts the reply beside its call even when answers arrive out of
  // order.
  static void done(GObject* source, GAsyncResult* result, gpointer data) {
    auto* slot = static_cast<Slot*>(data);
    Batch& batch = *slot->batch;
    Reply reply = finish(G_DBUS_CONNECTION(source), result);
    if (reply.error == ax::kCannotComplete) batch.hung = true;
    batch.replies[slot->index] = std::move(reply);
    --batch.in_flight;
  }
};

void release_parameters(Call& call) {
  if (call.parameters != nullptr) {
    // Sinking first makes the floating reference an owned one, which the unref then drops, so
    // arguments that were never sent do not leak.
    g_variant_unref(g_variant_ref_sink(call.parameters));
    call.parameters = nullptr;
  }
}

}  // namespace

std::expected<std::shared_ptr<AccessibilityBus>, std::string> AccessibilityBus::connect(
    const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) {
    std::string message = "cannot reach the accessibility bus";
    if (error != nullptr) {
      message += std::string(": ") + error->message;
      g_error_free(error);
    }
    return std::unexpected(message);
  }
  // Losing the bus must not end the process; it shows through closed() instead.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return std::shared_ptr<AccessibilityBus>(new AccessibilityBus(connection));
}

AccessibilityBus::~AccessibilityBus() {
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

Reply AccessibilityBus::call(Call call, std::chrono::milliseconds timeout) {
  std::vector<Call> one;
  one.push_back(std::move(call));
  return std::move(call_all(std::move(one), timeout).front());
}

// Replies come back in the order of the calls, one for each. With five calls and a window of 2,
// two are sent and each completion lets the next one go.
std::vector<Reply> AccessibilityBus::call_all(std::vector<Call> calls,
                                              std::chrono::milliseconds timeout,
                                              std::size_t window) {
  GMainContext* context = g_main_context_new();
  // GDBus delivers a completion to the context that was the thread's default when the call was
  // made, so this must come before the first send.
  g_main_context_push_thread_default(context);
  Batch batch{connection_, &calls, std::vector<Reply>(calls.size()), 0, 0, false, timeout_ms(timeout), {}};
  while (batch.next < calls.size() || batch.in_flight > 0) {
    // A window of 0 counts as 1; otherwise nothing would be sent and the outer loop would never
    // end.
    while (!batch.hung && batch.next < calls.size() && batch.in_flight < std::max<std::size_t>(window, 1)) {
      batch.send_next();
    }
    // If six of ten calls were sent when one times out, the other four fail at once rather than
    // each waiting out the timeout. Those in flight are still awaited, because their slots live in
    // this frame.
    if (batch.hung) {
      for (; batch.next < calls.size(); ++batch.next) {
        release_parameters(calls[batch.next]);
        batch.replies[batch.next].error = ax::kCannotComplete;
      }
    }
    // With nothing in flight, a blocking iteration would have no completion to wake it.
    if (batch.in_flight > 0) g_main_context_iteration(context, TRUE);
  }
  // Completions already dispatched; drain anything the calls left queued.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return std::move(batch.replies);
}

bool AccessibilityBus::closed() const { return g_dbus_connection_is_closed(connection_) != FALSE; }

// The two replies are dropped, so a failure goes unreported, and a silent registry can cost the
// timeout twice. The null in the second call's arguments makes an empty string array.
void AccessibilityBus::announce_listener(std::chrono::milliseconds timeout) {
  constexpr const char* kEvent = "window:activate";
  (void)call({"org.a11y.atspi.Registry", "/org/a11y/atspi/registry", "org.a11y.atspi.Registry", "DeregisterEvent",
              g_variant_new("(s)", kEvent)},
             timeout);
  (void)call({"org.a11y.atspi.Registry", "/org/a11y/atspi/registry", "org.a11y.atspi.Registry", "RegisterEvent",
              g_variant_new("(sass)", kEvent, nullptr, "")},
             timeout);
}

std::expected<std::int32_t, cua::platform::AXError> AccessibilityBus::pid_of(
    const std::string& bus_name, std::chrono::milliseconds timeout) {
  Reply reply = call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name.c_str())},
                     timeout);
  if (reply.error != ax::kSuccess) return std::unexpected(reply.error);
  guint32 pid = 0;
  g_variant_get(reply.body.get(), "(u)", &pid);
  return static_cast<std::int32_t>(pid);
}

std::expected<std::string, std::string> accessibility_bus_address_from_session(
    const std::string& session_bus_address, std::chrono::milliseconds timeout) {
  auto session = AccessibilityBus::connect(session_bus_address);
  if (!session) return std::unexpected(session.error());
  Reply reply = (*session)->call(
      {"org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, true}, timeout);
  if (reply.error != cua::platform::ax::kSuccess) {
    return std::unexpected("the session bus names no accessibility bus");
  }
  // The pointer borrows from the reply's body, so the address is copied before the reply goes.
  const gchar* address = nullptr;
  g_variant_get(reply.body.get(), "(&s)", &address);
  return std::string(address);
}

}  // namespace linux_desktop
