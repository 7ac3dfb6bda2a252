// A peer on a bus whose every answer the test writes: a reply body of any
// type, a D-Bus error, or no answer at all. It answers from GDBus's reading
// thread, before any object or interface is looked up, so nothing checks what
// it sends: it can be as wrong as another application can be.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "atspi_bus.h"

namespace desktop_test {

struct NoAnswer {};
struct ErrorAnswer {
  std::string name;
};
// A body (floating or owned; taken), an error, or silence.
using Answer = std::variant<GVariant*, ErrorAnswer, NoAnswer>;
// interface, method, object path -> answer
using Script = std::function<Answer(const std::string&, const std::string&, const std::string&)>;
// The same with the call's parameters (may be null).
using ArgumentScript =
    std::function<Answer(const std::string&, const std::string&, const std::string&, GVariant*)>;

class ScriptedPeer {
 public:
  // `well_known`: a name to own besides the unique one (empty for none).
  ScriptedPeer(const std::string& address, Script script, const std::string& well_known = {})
      : ScriptedPeer(address,
                     ArgumentScript([script = std::move(script)](const std::string& i, const std::string& m,
                                                                 const std::string& p, GVariant*) {
                       return script(i, m, p);
                     }),
                     well_known) {}
  ScriptedPeer(const std::string& address, ArgumentScript script, const std::string& well_known = {})
      : script_(std::move(script)) {
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    filter_ = g_dbus_connection_add_filter(connection_, &ScriptedPeer::answer, this, nullptr);
    if (!well_known.empty()) {
      GVariant* r = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", well_known.c_str(), 4u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (r != nullptr) g_variant_unref(r);
    }
  }
  ~ScriptedPeer() {
    g_dbus_connection_remove_filter(connection_, filter_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  [[nodiscard]] std::string name() const { return g_dbus_connection_get_unique_name(connection_); }

 private:
  static GDBusMessage* answer(GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    const char* interface = g_dbus_message_get_interface(message);
    const char* path = g_dbus_message_get_path(message);
    const Answer a = static_cast<ScriptedPeer*>(data)->script_(interface != nullptr ? interface : "",
                                                               g_dbus_message_get_member(message),
                                                               path != nullptr ? path : "",
                                                               g_dbus_message_get_body(message));
    GDBusMessage* reply = nullptr;
    if (auto* const* body = std::get_if<GVariant*>(&a)) {
      reply = g_dbus_message_new_method_reply(message);
      g_dbus_message_set_body(reply, *body);
    } else if (const auto* error = std::get_if<ErrorAnswer>(&a)) {
      reply = g_dbus_message_new_method_error_literal(message, error->name.c_str(), "scripted");
    }
    if (reply != nullptr) {
      g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
      g_object_unref(reply);
    }
    g_object_unref(message);
    return nullptr;
  }

  ArgumentScript script_;
  GDBusConnection* connection_ = nullptr;
  guint filter_ = 0;
};

// A private bus of its own for each test, and our connection to it.
class PrivateBus : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(daemon_);
    address_ = g_test_dbus_get_bus_address(daemon_);
    auto connected = linux_desktop::AccessibilityBus::connect(address_);
    ASSERT_TRUE(connected) << connected.error();
    bus_ = *connected;
  }
  void TearDown() override {
    bus_.reset();
    g_test_dbus_down(daemon_);
    g_object_unref(daemon_);
  }

  GTestDBus* daemon_ = nullptr;
  std::string address_;
  std::shared_ptr<linux_desktop::AccessibilityBus> bus_;
};

}  // namespace desktop_test
