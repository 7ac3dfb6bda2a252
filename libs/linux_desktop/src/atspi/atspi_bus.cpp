/*
 * Sends D-Bus method calls over one GDBus connection, waits for their answers within a deadline,
 * and passes incoming signals to a handler. A single call is a batch of one, and a batch is a
 * Round on the caller's stack. The Round files the serial of a sent message in the BusInbox, the
 * filter take_reply matches an incoming reply to that serial and moves it into the Round's batch,
 * and the Round wakes to decode it into the slot of its call. The inbox mutex guards the table of
 * serials and the batches, while signals run under a second mutex. The calling thread blocks until
 * its slots are filled, so the thread that delivers replies must not make calls itself.
 */
#include "atspi_bus.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "vocabulary.h"

namespace linux_desktop {
namespace ax = cua::platform::ax;

void VariantUnref::operator()(GVariant* v) const {
  if (v != nullptr) g_variant_unref(v);
}

// Asks in order: no error, an error sent by the peer, then GLib's local I/O and D-Bus errors.
// Whatever matches none of them becomes kFailure.
cua::platform::AXError error_code(const GError* error) {
  if (error == nullptr) return ax::kSuccess;
  // Tested before the domains, because GDBus also files well-known remote errors under
  // G_DBUS_ERROR, and the name the peer sent is the more exact key.
  if (g_dbus_error_is_remote_error(error)) {
    gchar* name = g_dbus_error_get_remote_error(error);
    const auto code = map_dbus_error(name != nullptr ? name : "");
    g_free(name);
    return code;
  }
  if (error->domain == G_IO_ERROR) {
    if (error->code == G_IO_ERROR_TIMED_OUT) return ax::kCannotComplete;
    if (error->code == G_IO_ERROR_CLOSED) return ax::kInvalidUIElement;
  }
  if (error->domain == G_DBUS_ERROR) {
    // Local errors with a D-Bus code (no reply, disconnected, ...).
    const char* name = nullptr;
    // Local codes are turned back into D-Bus names so that map_dbus_error decides for both kinds:
    // a local NO_REPLY gets the same code as a remote error named NoReply.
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

// One call_all's replies as they arrive (under the inbox's mutex).
struct BusBatch {
  std::condition_variable arrived;
  // Holds one reference to each message until reply_of drops it.
  std::vector<std::pair<std::size_t, GDBusMessage*>> replies;  // call index, reply
};

// Replies are taken off the connection by a filter on GDBus's reading thread and
// handed straight to the batch waiting for them: no task, idle source or main
// context turn per reply, which on a busy desktop cost as much as the calls did.
struct BusInbox {
  // The batch is a member of a Round on some caller's stack, so an entry must be gone before that
  // Round ends. Either take_reply or give_up erases it, and run goes on until nothing is in
  // flight.
  struct Waiting {
    BusBatch* batch;
    std::size_t index;
  };
  std::mutex mutex;
  std::unordered_map<guint32, Waiting> waiting;  // by serial
  // Apart from the mutex above, so a handler at work does not keep other threads from sending or
  // collecting calls.
  std::mutex signal_mutex;
  SignalHandler on_signal;
};

namespace {

using Clock = std::chrono::steady_clock;

// How often a wait looks whether the connection has closed under it.
constexpr std::chrono::milliseconds kClosedCheck{100};

std::string text_or_empty(const char* s) { return s != nullptr ? s : ""; }

// A signal handed to the inbox's handler; its body is looked at only as far as its first string.
void pass_signal(BusInbox& inbox, GDBusMessage* message) {
  std::lock_guard lock(inbox.signal_mutex);
  if (!inbox.on_signal) return;
  Signal signal{text_or_empty(g_dbus_message_get_sender(message)), text_or_empty(g_dbus_message_get_path(message)),
                text_or_empty(g_dbus_message_get_interface(message)), text_or_empty(g_dbus_message_get_member(message)),
                {}};
  GVariant* body = g_dbus_message_get_body(message);
  // The type is checked before any child is read, since a signal can carry any body. One starting
  // with the string "add" gives the detail "add"; one starting with a number leaves it empty.
  if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE_TUPLE) && g_variant_n_children(body) > 0) {
    GVariant* first = g_variant_get_child_value(body, 0);
    if (g_variant_is_of_type(first, G_VARIANT_TYPE_STRING)) signal.detail = g_variant_get_string(first, nullptr);
    g_variant_unref(first);
  }
  inbox.on_signal(signal);
}

// A GDBus filter owns the message it is given: returning it passes it on, returning null keeps it.
// Outgoing messages come through here too and go on untouched.
GDBusMessage* take_reply(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
  if (!incoming) return message;
  auto& inbox = *static_cast<BusInbox*>(data);
  const auto type = g_dbus_message_get_message_type(message);
  if (type == G_DBUS_MESSAGE_TYPE_SIGNAL) {
    pass_signal(inbox, message);
    return message;
  }
  if (type != G_DBUS_MESSAGE_TYPE_METHOD_RETURN && type != G_DBUS_MESSAGE_TYPE_ERROR) return message;
  std::lock_guard lock(inbox.mutex);
  const auto found = inbox.waiting.find(g_dbus_message_get_reply_serial(message));
  if (found == inbox.waiting.end()) return message;  // a call given up on
  found->second.batch->replies.emplace_back(found->second.index, message);
  // Notified while the mutex is held: the waiting Round cannot return, and destroy this condition
  // variable, before the lock is released.
  found->second.batch->arrived.notify_one();
  inbox.waiting.erase(found);
  return nullptr;
}

// Another application's answer is read only once its type is the one asked for:
// GLib aborts the process on a value read as a type it is not.
Reply reply_of(GDBusMessage* message, const char* reply_type) {
  Reply reply;
  GError* error = nullptr;
  if (g_dbus_message_to_gerror(message, &error)) {
    reply.error = error_code(error);
    // An error reply must not pass for a success, whatever its name maps to, as the caller would
    // then read a null body.
    if (reply.error == ax::kSuccess) reply.error = ax::kFailure;
    g_error_free(error);
  } else if (reply_type != nullptr) {
    if (GUnixFDList* list = g_dbus_message_get_unix_fd_list(message)) {
      gint n = 0;
      // Stealing makes the descriptors ours. Left in the list, they would be closed along with the
      // message.
      gint* fds = g_unix_fd_list_steal_fds(list, &n);
      for (gint i = 0; i < n; ++i) reply.fds.emplace_back(fds[i]);
      g_free(fds);
    }
    GVariant* body = g_dbus_message_get_body(message);
    // A reply without arguments may have no body at all; an empty tuple stands in, so a call that
    // expects "()" still fits.
    reply.body.reset(body != nullptr ? g_variant_ref(body) : g_variant_ref_sink(g_variant_new("()")));
    if (!reply_fits(reply.body.get(), reply_type)) {
      reply.body.reset();
      reply.error = ax::kFailure;
    }
  }
  g_object_unref(message);
  return reply;
}

GDBusMessage* message_of(Call& call) {
  GDBusMessage* message = g_dbus_message_new_method_call(call.destination.c_str(), call.path.c_str(),
                                                         call.interface.c_str(), call.method.c_str());
  if (call.parameters != nullptr) g_dbus_message_set_body(message, call.parameters);
  // The message has taken over the floating arguments, so the pointer is cleared to keep them from
  // being released again.
  call.parameters = nullptr;
  if (!call.auto_start) g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_AUTO_START);
  return message;
}

void release_parameters(Call& call) {
  if (call.parameters != nullptr) {
    // A floating value has no owner yet: sinking it makes the reference ours, and the unref then
    // frees it.
    g_variant_unref(g_variant_ref_sink(call.parameters));
    call.parameters = nullptr;
  }
}

// One call_all: at most `window` calls in flight, all within one time-out.
// A call that times out marks the peer as hung: the calls not yet sent fail
// with cannot-complete instead of waiting their turn.
class Round {
 public:
  // The time-out is held between 1 ms and 10 minutes, so zero or a negative one still gives a
  // deadline just ahead. A window of 0 becomes 1; otherwise nothing would be sent and run would
  // loop for good.
  Round(GDBusConnection* connection, BusInbox& inbox, std::vector<Call>& calls, std::chrono::milliseconds timeout,
        std::size_t window)
      : connection_(connection),
        inbox_(inbox),
        calls_(calls),
        replies_(calls.size()),
        end_(Clock::now() + std::clamp(timeout, std::chrono::milliseconds(1), std::chrono::milliseconds(600000))),
        window_(std::max<std::size_t>(window, 1)) {}

  // At the top of a turn a call is either unsent (at or past next_), in flight, or has its slot
  // filled. With 100 calls and a window of 64, the first turn sends 64 and later turns top up as
  // replies come in.
  std::vector<Reply> run() {
    std::unique_lock lock(inbox_.mutex);
    while (next_ < calls_.size() || !in_flight_.empty()) {
      send_more();
      // With nothing in flight, send_more has reached the end of the calls, so the loop condition
      // ends the round instead of a wait for nothing.
      if (in_flight_.empty()) continue;
      // With 250 ms to go and no reply, the wait ends after about 100, 200 and 250 ms, with a look
      // at the connection each time.
      const auto until = std::min(end_, Clock::now() + kClosedCheck);
      batch_.arrived.wait_until(lock, until, [&] { return !batch_.replies.empty(); });
      auto arrived = std::exchange(batch_.replies, {});
      // Decoding runs without the lock, so the reading thread can go on delivering. The fields
      // read touches belong to this thread alone.
      lock.unlock();
      read(arrived);
      const bool closed = g_dbus_connection_is_closed(connection_) != FALSE;
      lock.lock();
      give_up(closed);
    }
    return std::move(replies_);
  }

 private:
  struct Sent {
    std::size_t index;
    guint32 serial;
  };

  // Under the inbox's mutex, so that no reply comes before its call is awaited.
  void send_more() {
    for (; !hung_ && next_ < calls_.size() && in_flight_.size() < window_; ++next_) {
      GDBusMessage* message = message_of(calls_[next_]);
      guint32 serial = 0;
      GError* error = nullptr;
      if (g_dbus_connection_send_message(connection_, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, &serial, &error)) {
        inbox_.waiting.emplace(serial, BusInbox::Waiting{&batch_, next_});
        in_flight_.push_back({next_, serial});
      } else {
        // A call that could not be sent is not awaited: its slot takes the error and the loop
        // tries the next one.
        replies_[next_].error = error_code(error);
        g_error_free(error);
      }
      g_object_unref(message);
    }
    // If 64 of 100 calls were sent and none was answered in time, the other 36 end here, their
    // arguments freed because no message took them.
    for (; hung_ && next_ < calls_.size(); ++next_) {
      release_parameters(calls_[next_]);
      replies_[next_].error = ax::kCannotComplete;
    }
  }

  void read(std::vector<std::pair<std::size_t, GDBusMessage*>>& arrived) {
    for (auto& [index, message] : arrived) {
      replies_[index] = reply_of(message, calls_[index].reply_type);
      // A peer may itself answer with an error that maps to cannot-complete. That stops further
      // sending too, but calls already in flight are still waited for.
      if (replies_[index].error == ax::kCannotComplete) hung_ = true;
      std::erase_if(in_flight_, [index = index](const Sent& s) { return s.index == index; });
    }
  }

  // What timed out, or can no longer be answered, is given up on (a late reply
  // passes by); one whose reply came in meanwhile is read on the next turn.
  void give_up(bool closed) {
    const bool expired = Clock::now() >= end_;
    std::erase_if(in_flight_, [&](const Sent& s) {
      // Erasing 0 entries means take_reply got there first and the reply lies in the batch. The
      // call then stays in flight, which keeps run going for the turn that reads it.
      if ((!expired && !closed) || inbox_.waiting.erase(s.serial) == 0) return false;
      replies_[s.index].error = closed ? ax::kInvalidUIElement : ax::kCannotComplete;
      // A closed connection alone does not count as hung: the unsent calls are still tried, and
      // each gets its error from the failed send.
      hung_ = hung_ || expired;
      return true;
    });
  }

  GDBusConnection* connection_;
  BusInbox& inbox_;
  std::vector<Call>& calls_;
  std::vector<Reply> replies_;
  Clock::time_point end_;  // no call waits past it, however late it was sent
  std::size_t window_;
  BusBatch batch_;
  std::vector<Sent> in_flight_;
  std::size_t next_ = 0;
  bool hung_ = false;
};

}  // namespace

// The reply type is looked up from the members, as the parameters have been moved from by then.
// This needs interface and method to stay declared before reply_type in the header.
Call::Call(std::string to, std::string object, std::string of_interface, std::string member, GVariant* arguments)
    : destination(std::move(to)),
      path(std::move(object)),
      interface(std::move(of_interface)),
      method(std::move(member)),
      parameters(arguments),
      reply_type(linux_desktop::reply_type(interface, method)) {}

// A null body or a null type does not fit; a body of type "(s)" is refused where "(u)" is
// expected.
bool reply_fits(GVariant* body, const char* reply_type) {
  return body != nullptr && reply_type != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE(reply_type));
}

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
  // With exit-on-close set, GLib would end the whole process when the bus goes away; here the loss
  // shows through closed() and failed calls instead.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return std::shared_ptr<AccessibilityBus>(new AccessibilityBus(connection, new BusInbox));
}

AccessibilityBus::AccessibilityBus(GDBusConnection* connection, BusInbox* inbox)
    : connection_(connection), inbox_(inbox) {
  // The filter may still run on the reading thread after removal: GDBus frees the inbox when it cannot.
  filter_id_ = g_dbus_connection_add_filter(connection_, take_reply, inbox_,
                                            [](gpointer data) { delete static_cast<BusInbox*>(data); });
}

// The filter goes first, and from then on inbox_ may already be freed, so nothing after that line
// may use it. No call may still be running on another thread.
AccessibilityBus::~AccessibilityBus() {
  g_dbus_connection_remove_filter(connection_, filter_id_);
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

Reply AccessibilityBus::call(Call call, std::chrono::milliseconds timeout) {
  std::vector<Call> one;
  one.push_back(std::move(call));
  // front() is valid because a Round returns as many replies as it was given calls, failed ones
  // included.
  return std::move(call_all(std::move(one), timeout).front());
}

std::vector<Reply> AccessibilityBus::call_all(std::vector<Call> calls, std::chrono::milliseconds timeout,
                                              std::size_t window) {
  return Round(connection_, *inbox_, calls, timeout, window).run();
}

void AccessibilityBus::on_signals(SignalHandler handler) {
  // Waits for a handler that is running, so once a null handler is set the old one is no longer in
  // use. EventHub's destructor relies on this, as its handler captures the hub. A handler that
  // called this would deadlock.
  std::lock_guard lock(inbox_->signal_mutex);
  inbox_->on_signal = std::move(handler);
}

cua::platform::AXError AccessibilityBus::add_match(const std::string& rule, std::chrono::milliseconds timeout) {
  return call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
               g_variant_new("(s)", rule.c_str())},
              timeout)
      .error;
}

void AccessibilityBus::remove_match(const std::string& rule, std::chrono::milliseconds timeout) {
  (void)call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RemoveMatch",
              g_variant_new("(s)", rule.c_str())},
             timeout);
}

bool AccessibilityBus::closed() const { return g_dbus_connection_is_closed(connection_) != FALSE; }

void AccessibilityBus::announce_listener(std::chrono::milliseconds timeout) {
  // Both in one round, so a registry that does not answer costs one time-out, not two.
  constexpr const char* kEvent = "window:activate";
  std::vector<Call> calls;
  // Deregistering comes first, so that the registration after it is a new one. D-Bus keeps the
  // order of messages between one sender and one receiver, so pipelining the two does not swap
  // them.
  calls.emplace_back("org.a11y.atspi.Registry", "/org/a11y/atspi/registry", "org.a11y.atspi.Registry",
                     "DeregisterEvent", g_variant_new("(s)", kEvent));
  calls.emplace_back("org.a11y.atspi.Registry", "/org/a11y/atspi/registry", "org.a11y.atspi.Registry",
                     "RegisterEvent", g_variant_new("(sass)", kEvent, nullptr, ""));
  (void)call_all(std::move(calls), timeout);
}

std::expected<std::int32_t, cua::platform::AXError> AccessibilityBus::pid_of(
    const std::string& bus_name, std::chrono::milliseconds timeout) {
  Reply reply = call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name.c_str())},
                     timeout);
  if (reply.error != ax::kSuccess) return std::unexpected(reply.error);
  guint32 pid = 0;
  // Relies on the method table giving this method the reply type "(u)": the body has been checked
  // against that type alone.
  g_variant_get(reply.body.get(), "(u)", &pid);
  return static_cast<std::int32_t>(pid);
}

std::expected<std::string, std::string> accessibility_bus_address_from_session(
    const std::string& session_bus_address, std::chrono::milliseconds timeout) {
  auto session = AccessibilityBus::connect(session_bus_address);
  if (!session) return std::unexpected(session.error());
  Call get_address{"org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress"};
  // The accessibility bus launcher may not be running yet, and this flag lets the session bus
  // start it.
  get_address.auto_start = true;
  Reply reply = (*session)->call(std::move(get_address), timeout);
  if (reply.error != cua::platform::ax::kSuccess) {
    return std::unexpected("the session bus names no accessibility bus");
  }
  const gchar* address = nullptr;
  // The pointer borrows from the reply's body, so the address is copied before the reply and the
  // temporary session connection go away on return.
  g_variant_get(reply.body.get(), "(&s)", &address);
  return std::string(address);
}

}  // namespace linux_desktop
