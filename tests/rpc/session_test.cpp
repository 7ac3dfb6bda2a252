// The native RPC session against stand-in services: the hello, request
// identifiers, every kind of broken response, cancellation, and the helper's
// start (arguments and environment). No helper may outlive its session.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "cua/rpc.h"
#include "rpc_testing.h"

namespace {

using namespace std::chrono_literals;
using cua::rpc::CuaRpcSession;
using nlohmann::json;

// Gives each test its own HOME and checks afterwards that no helper process is left.
class RpcSession : public ::testing::Test {
 protected:
  // Orphans of ours would become our children, so a helper left behind shows up.
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override {
    // Looks before the loop below reaps, as reaping first would take ended children out of sight.
    // The loop stops once no ended child is waiting, so it does not block.
    EXPECT_EQ(testlib::children_of(::getpid()), std::vector<int>{}) << "a helper outlived its session";
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  static cua::rpc::RpcResult<CuaRpcSession> connect_to(const std::string& service,
                                                       const cua::ipc::CancelFlag& cancel = {}) {
    const rpctest::ScopedEnv bin("BRISQ_CUA_SERVICE_BIN", testlib::bin(service));
    return CuaRpcSession::connect(cancel, 1280);
  }

  testlib::TempDir home_;
  rpctest::ScopedEnv home_env_{"HOME", home_.path()};
};

TEST_F(RpcSession, HelloUsesTheFirstIdentifierAndCallsFollowIt) {
  auto session = connect_to("cua-rpc-fixture");
  ASSERT_TRUE(session) << session.error();
  EXPECT_TRUE(session->turn_metadata.is_null());
  // The hello took identifier 1, so the first call gets 2 and leaves 3 as the next.
  EXPECT_EQ(session->next_id(), 2u);
  const auto apps = session->call("listApps", json::object());
  ASSERT_TRUE(apps) << apps.error();
  EXPECT_EQ(apps->size(), 2u);
  EXPECT_EQ(session->next_id(), 3u);
}

TEST_F(RpcSession, CallerMistakesKeepTheTransport) {
  auto session = connect_to("cua-rpc-fixture");
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session->call("listApps", json::array()).error(), "RPC params must be an object");
  // The metadata belongs to the session and is checked at each call, so a bad value blocks even a
  // call whose params are fine until it is replaced.
  session->turn_metadata = json::array({"purpose"});
  EXPECT_EQ(session->call("listApps", json::object()).error(), "turnMetadata must be an object or null");
  session->turn_metadata = {{"purpose", "test"}};
  EXPECT_TRUE(session->transport_open());
  EXPECT_EQ(session->next_id(), 2u);  // nothing was sent
  EXPECT_TRUE(session->call("listApps", json::object()));
}

TEST_F(RpcSession, AServiceErrorKeepsTheTransport) {
  auto session = connect_to("cua-rpc-service-error");
  ASSERT_TRUE(session) << session.error();
  // The second round shows that the first refusal left the connection in step.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(session->call("listApps", json::object()).error(), "the fixture refused");
    EXPECT_TRUE(session->transport_open());
  }
}

// One row per broken answer: the first call fails with the message and closes
// the transport; the next one is refused without touching the socket.
TEST_F(RpcSession, BrokenResponsesCloseTheTransport) {
  const struct {
    const char* service;
    const char* message;
  } rows[] = {
      {"cua-rpc-empty-frame", "native CUA frame exceeds size limit or is empty"},
      {"cua-rpc-fraction-code", "invalid RPC error code"},
      {"cua-rpc-string-id", "native CUA response version or ID mismatch"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.service);
    auto session = connect_to(row.service);
    ASSERT_TRUE(session) << session.error();
    // Read before the failing call, because the session no longer gives the pid once it has
    // closed.
    const auto service_pid = session->service_pid();
    EXPECT_EQ(session->call("listApps", json::object()).error(), row.message);
    EXPECT_FALSE(session->transport_open());
    EXPECT_FALSE(session->service_pid());
    // Signal 0 delivers nothing and only asks whether the process exists. An ended child that
    // nobody has waited for still counts as existing, so the helper must have been reaped as well
    // as stopped.
    EXPECT_NE(::kill(*service_pid, 0), 0) << "the helper was not stopped";
    EXPECT_EQ(session->call("listApps", json::object()).error(),
              "native CUA transport is closed; reconnect explicitly");
  }
}

TEST_F(RpcSession, ConnectFailures) {
  const struct {
    const char* service;
    const char* message;
  } rows[] = {
      {"cua-rpc-other-pid", "native CUA handshake version or helper PID mismatch"},
      {"cua-fault-exit-at-once", "native CUA helper exited during startup"},
      {"no-such-service", "signed Brisq CUA service is unavailable"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.service);
    const auto session = connect_to(row.service);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), row.message);
  }
  // The flag is set before connecting to a service that otherwise works, so the refusal can come
  // only from the flag.
  cua::ipc::CancelFlag cancelled;
  cancelled.cancel();
  EXPECT_EQ(connect_to("cua-rpc-fixture", cancelled).error(), "native CUA cancelled");
}

TEST_F(RpcSession, TheFlagStopsACallInFlight) {
  const cua::ipc::CancelFlag cancel;
  auto session = connect_to("cua-rpc-fixture", cancel);
  ASSERT_TRUE(session) << session.error();
  // The thread holds its own copy of the flag, yet setting it stops the session's call: copies
  // share one state.
  std::thread worker([cancel] {
    std::this_thread::sleep_for(100ms);
    cancel.cancel();
  });
  // The stand-in holds a paste meant to be cancelled until we hang up.
  const auto pasted = session->call("paste", {{"app", "x"}, {"format", "html"}, {"text", "<b>x_CANCEL</b>"}});
  worker.join();
  EXPECT_EQ(pasted.error(), "native CUA cancelled");
  EXPECT_FALSE(session->transport_open());
}

TEST_F(RpcSession, HelperStartsInRpcModeWithItsOwnEnvironment) {
  const rpctest::ScopedEnv lang("LANG", "de_CH.UTF-8");
  const rpctest::ScopedEnv diagnostics("BRISQ_CUA_DIAGNOSTICS", "true");
  // Has to be in place before the helper starts, because a child takes over the standard error its
  // parent has at that moment.
  rpctest::CapturedStderr err(home_.path() + "/stderr");
  {
    // The inner block ends the session before the captured text is read. The helper's report and
    // the removal of its socket can then be checked as finished facts.
    const rpctest::ScopedEnv bin("BRISQ_CUA_SERVICE_BIN", testlib::bin("cua-rpc-report"));
    const auto session = CuaRpcSession::connect({}, 100);
    ASSERT_TRUE(session) << session.error();
  }
  const std::string text = err.finish();
  const std::string tag = "rpc-service-report ";
  const auto at = text.find(tag);
  ASSERT_NE(at, std::string::npos) << text;
  // Cuts out the JSON between the tag and the end of its line. The tag has 19 characters, so with
  // the tag at 0 and the newline at 50 this takes 31 characters from position 19.
  const json report = json::parse(text.substr(at + tag.size(), text.find('\n', at) - at - tag.size()));

  const auto& args = report["args"];
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[1], "--rpc");
  EXPECT_EQ(args[2], "--socket");
  const std::string dir = "/tmp/bq-cua-" + std::to_string(::geteuid());
  EXPECT_TRUE(
      std::regex_match(args[3].get<std::string>(),
                       std::regex(dir + "/rpc-" + std::to_string(::getpid()) + "-[0-9a-f]{24}\\.sock")))
      << args[3];
  EXPECT_EQ(args[4], "--max-image-long");
  // The session was asked for 100, and the helper is started with 256 instead.
  EXPECT_EQ(args[5], "256");
  // Compares the whole environment, so an extra variable fails too. LANG, set above, must not get
  // through, and the diagnostics value "true" arrives as "0".
  EXPECT_EQ(report["env"], (json{{"BRISQ_CUA_DIAGNOSTICS", "0"},
                                 {"BRISQ_CUA_IPC_SECRET", "<secret>"},
                                 {"HOME", home_.path()},
                                 {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
                                 {"TMPDIR", std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : ""}}));
  EXPECT_FALSE(std::filesystem::exists(args[3].get<std::string>()));
}

// Compares the exact text, since parsed JSON would hide the order of members. The params are given
// as text, then app, and must come out as app, then text.
TEST(RpcEnvelope, MembersInProtocolOrderAndParamsAscending) {
  EXPECT_EQ(
      cua::rpc::request_envelope(7, "paste", {{"text", "x"}, {"app", "/A.app"}}, nullptr, 120000),
      R"({"jsonrpc":"2.0","id":7,"method":"paste","params":{"app":"/A.app","text":"x"},)"
      R"("clientApiVersion":"BrisqComputerUseRPC-1","turnMetadata":null,"deadlineUnixMilliseconds":120000})");
}

TEST(RpcFrames, LengthIsLittleEndianBeforeTheBody) {
  // The body is 258 bytes long, or 0x0102, so the two low bytes of the length differ and a swapped
  // order would show: 02 comes first, then 01.
  const std::string body(0x0102, 'x');
  const std::string frame = cua::rpc::encode_frame(body);
  ASSERT_EQ(frame.size(), body.size() + 4);
  // The length of 4 is given explicitly because the bytes contain zeros, at which a plain C string
  // would end.
  EXPECT_EQ(frame.substr(0, 4), std::string("\x02\x01\x00\x00", 4));
  // The third byte counts as 0x80 shifted left by 16 bits, which is 8388608. Its top bit is set,
  // so decoding it as a signed char would spread ones into the highest byte and give a different
  // length.
  char prefix[4] = {'\x00', '\x00', '\x80', '\x00'};
  EXPECT_EQ(cua::rpc::decode_frame_length(prefix), 0x800000u);
}

}  // namespace
