// The accessibility bus transport against a peer of its own on a private bus:
// pipelined replies each in its slot, a peer that does not answer failing the
// batch within one time-out, remote errors mapped, and a bus that goes away.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <utility>

#include "atspi_bus.h"

namespace {

using namespace std::chrono_literals;
namespace ax = cua::platform::ax;
using linux_desktop::AccessibilityBus;
using linux_desktop::Call;
using linux_desktop::Reply;

// Runs the accessibility bus client against a throwaway message bus and a small peer object that
// is served from a second thread. The fixture starts the daemon, connects the client, then starts
// the peer on the same address. Tests build calls with echo and stall, send them through call or
// call_all, and read the integer back with value_of. The peer answers from its own main loop, so a
// test thread blocked in a call does not keep it from replying.
constexpr const char* kInterface = "org.brisq.Test";
constexpr const char* kIntrospection =
    "<node><interface name='org.brisq.Test'>"
    "<method name='Echo'><arg type='i' direction='in'/><arg type='i' direction='out'/></method>"
    "<method name='Stall'/>"
    "</interface></node>";

// A peer on its own thread: Echo answers its argument, Stall never answers.
class Peer {
 public:
  explicit Peer(const std::string& address) {
    // The constructor waits on this promise until serve has registered its object and learnt its
    // bus name, so a test can address the peer as soon as it exists.
    std::promise<std::string> named;
    thread_ = std::thread([&] { serve(address, named); });
    name_ = named.get_future().get();
  }
  ~Peer() {
    // serve assigns loop_ before it publishes the name, so the pointer is set by the time a
    // destructor can run. The join must come before the members go away, because serve still walks
    // stalled_ after its loop ends.
    g_main_loop_quit(loop_);
    thread_.join();
  }
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  void serve(const std::string& address, std::promise<std::string>& named) {
    GMainContext* context = g_main_context_new();
    // GDBus delivers calls for an object to the context that was thread default when it was
    // registered. Pushing this one first makes answer run here, so stalled_ is touched by one
    // thread and needs no lock.
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable{&Peer::answer, nullptr, nullptr, {}};
    const guint id =
        g_dbus_connection_register_object(connection, "/t", info->interfaces[0], &vtable, &stalled_, nullptr, nullptr);
    named.set_value(g_dbus_connection_get_unique_name(connection));
    g_main_loop_run(loop_);
    g_dbus_connection_unregister_object(connection, id);
    // Stalled calls are let go without a reply, after the loop has ended and no further answer can
    // add to the list.
    for (GDBusMethodInvocation* call : stalled_) g_object_unref(call);
    g_dbus_node_info_unref(info);
    g_object_unref(connection);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void answer(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* call, gpointer data) {
    // GDBus checks a call against the introspection data first, so NoSuchMethod is refused before
    // it gets here and the other branch sees only Stall.
    if (g_str_equal(method, "Echo")) {
      gint32 n = 0;
      g_variant_get(parameters, "(i)", &n);
      g_dbus_method_invocation_return_value(call, g_variant_new("(i)", n));
    } else {
      static_cast<std::vector<GDBusMethodInvocation*>*>(data)->push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(call)));
    }
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::string name_;
  std::vector<GDBusMethodInvocation*> stalled_;
};

class Bus : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(daemon_);
    up_ = true;
    address_ = g_test_dbus_get_bus_address(daemon_);
    auto connected = AccessibilityBus::connect(address_);
    ASSERT_TRUE(connected) << connected.error();
    bus_ = *connected;
    peer_ = std::make_unique<Peer>(address_);
  }
  void TearDown() override {
    // The peer and the client go before the daemon they are connected to. This also runs when
    // SetUp stops at a failed connect; both pointers are then null and the resets do nothing.
    peer_.reset();
    bus_.reset();
    stop_daemon();
    g_object_unref(daemon_);
  }
  void stop_daemon() {
    // A test may already have stopped the daemon. The exchange makes the second call from TearDown
    // do nothing.
    if (std::exchange(up_, false)) g_test_dbus_down(daemon_);
  }

  Call echo(int n) const {
    Call call{peer_->name(), "/t", kInterface, "Echo", g_variant_new("(i)", n)};
    // A body is handed out only when the call names its type, and value_of needs that body.
    call.reply_type = "(i)";
    return call;
  }
  Call stall() const { return {peer_->name(), "/t", kInterface, "Stall"}; }

  GTestDBus* daemon_ = nullptr;
  bool up_ = false;
  std::string address_;
  std::shared_ptr<AccessibilityBus> bus_;
  std::unique_ptr<Peer> peer_;
};

int value_of(const Reply& r) {
  // No test sends -1, so a value that was not read cannot pass for an echo.
  gint32 n = -1;
  g_variant_get(r.body.get(), "(i)", &n);
  return n;
}

TEST_F(Bus, PipelinedRepliesComeBackEachInItsSlot) {
  std::vector<Call> calls;
  for (int i = 0; i < 300; ++i) calls.push_back(echo(i));
  // The refused call comes last and must fill slot 300 with its own error while the 300 echoes
  // before it still succeed.
  calls.push_back({peer_->name(), "/t", kInterface, "NoSuchMethod"});
  const auto replies = bus_->call_all(std::move(calls), 5s, 16);
  ASSERT_EQ(replies.size(), 301u);
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(replies[i].error, ax::kSuccess) << i;
    EXPECT_EQ(value_of(replies[i]), i);
  }
  EXPECT_EQ(replies[300].error, ax::kAttributeUnsupported);
}

TEST_F(Bus, AReplyIsHandedOutOnlyAsTheTypeItsCallNames) {
  Call wrong = echo(5);
  // The peer really answers (i), so naming (s) must give an error and no body instead of a value
  // of the wrong type.
  wrong.reply_type = "(s)";
  const auto refused = bus_->call(std::move(wrong), 2s);
  EXPECT_EQ(refused.error, ax::kFailure);
  EXPECT_EQ(refused.body, nullptr);
  Call unread = echo(5);
  unread.reply_type = nullptr;
  const auto done = bus_->call(std::move(unread), 2s);
  EXPECT_EQ(done.error, ax::kSuccess);
  EXPECT_EQ(done.body, nullptr) << "a body nobody named a type for was handed out";
}

TEST_F(Bus, APeerThatDoesNotAnswerFailsTheRestOfTheBatchWithinOneTimeout) {
  std::vector<Call> calls{stall()};
  for (int i = 0; i < 20; ++i) calls.push_back(echo(i));
  const auto started = std::chrono::steady_clock::now();
  // One stalled call stands before 20 echoes. A full wait for each of the 21 would add up to 6.3
  // s, well over the 2 s limit below, while the 300 ms lower bound shows that the wait really took
  // place.
  const auto replies = bus_->call_all(std::move(calls), 300ms, 1);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(replies[0].error, ax::kCannotComplete);
  EXPECT_EQ(replies[20].error, ax::kCannotComplete) << "the calls after it were not sent";
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  // The late replies of a batch given up on do not reach the next one.
  const auto again = bus_->call(echo(7), 2s);
  ASSERT_EQ(again.error, ax::kSuccess);
  EXPECT_EQ(value_of(again), 7);
}

TEST_F(Bus, AStalledCallDoesNotHoldUpAnotherThreadsCalls) {
  auto stalled = std::async(std::launch::async, [&, call = stall()]() mutable { return bus_->call(std::move(call), 1500ms); });
  // Gives the other thread time to get its stalled call under way before the echoes start.
  std::this_thread::sleep_for(50ms);
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(value_of(bus_->call(echo(i), 3s)), i);
  // Echoes queued behind the stalled call would need about 1450 ms, the rest of its 1500 ms, and
  // so miss this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(stalled.get().error, ax::kCannotComplete);
}

TEST_F(Bus, AnUnknownPeerAndAClosedBusAreInvalidElements) {
  EXPECT_EQ(bus_->call({":1.999", "/t", kInterface, "Echo", g_variant_new("(i)", 1)}, 2s).error,
            ax::kInvalidUIElement);
  auto waiting = std::async(std::launch::async, [&, call = stall()]() mutable { return bus_->call(std::move(call), 10s); });
  // Built while the peer still exists, because echo reads its name. The call is sent only after
  // the bus is gone.
  Call after = echo(1);
  std::this_thread::sleep_for(100ms);
  peer_.reset();
  stop_daemon();
  const auto started = std::chrono::steady_clock::now();
  const Reply cut = waiting.get();
  // Either the peer leaving or the daemon stopping may end the wait, so only success is ruled out.
  // Running to its own time-out would take nearly 10 s and break the 5 s limit.
  EXPECT_NE(cut.error, ax::kSuccess);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the wait outlived the bus";
  EXPECT_TRUE(bus_->closed());
  EXPECT_EQ(bus_->call(std::move(after), 2s).error, ax::kInvalidUIElement);
}

}  // namespace
