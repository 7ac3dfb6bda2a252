/*
 * Runs the server side of the IPC protocol in a thread on one end of a socket pair, while the test
 * writes raw JSON frames on the other end and compares the raw answers. A connection opens with a
 * hello whose proof is made from a shared secret, and requests are answered only after that hello
 * is accepted. What the server returned may be read only once its thread has been joined, so a
 * test calls finish() first.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "cua/encoding.h"
#include "cua/ipc.h"

namespace {

using namespace cua::ipc;
using namespace std::chrono_literals;

Secret test_secret() {
  Secret s{};
  s.fill(0x5a);
  return s;
}

// Gives fixed answers with no desktop behind them: a list, two kinds of error and a set of
// permissions, so that results and errors can both be compared as exact text.
class SmallBackend : public ServiceBackend {
 public:
  cua::SessionResult<std::vector<cua::AppInfo>> list_apps() override {
    return std::vector<cua::AppInfo>{cua::AppInfo{"org.example.a", "A", std::nullopt, true, std::nullopt,
                                                  std::nullopt, 12, cua::AppRisk::Normal, std::nullopt, true}};
  }
  cua::SessionResult<cua::AppInfo> resolve(std::string_view identifier) override {
    return std::unexpected(cua::SessionError::app(cua::AppError::not_allowed(std::string(identifier))));
  }
  cua::SessionResult<cua::AppObservation> get_app_state(const cua::AppInfo& app, bool) override {
    return std::unexpected(cua::SessionError::service("no desktop for " + app.id));
  }
  cua::SessionResult<cua::Permissions> permissions() override {
    return cua::Permissions{cua::PermissionState::Granted, cua::PermissionState::Denied, "mac", "current_process",
                            false};
  }
  cua::SessionResult<cua::Permissions> request_permissions() override { return permissions(); }
};

// The server on one end of a socket pair, this test as its client on the other.
struct Served {
  SmallBackend backend;
  IpcReader client;
  // The same descriptor that client is handed, kept as a number for writing and for shutdown(); it
  // is not closed through this field.
  int client_fd = -1;
  // Written by the server thread without a lock; the join in finish() makes it readable.
  ServeResult outcome;
  std::thread server;

  Served() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    (void)set_receive_timeout(fds[0], kSocketTimeout);
    client_fd = fds[0];
    client = IpcReader(UniqueFd(fds[0]));
    // fd is copied into the lambda because fds ends with the constructor. The thread also keeps
    // this, so a Served must stay where it was built.
    server = std::thread([this, fd = fds[1]] { outcome = serve_ipc_connection(UniqueFd(fd), test_secret(), backend); });
  }
  ~Served() { finish(); }

  void send(const std::string& json) const {
    ASSERT_TRUE(write_ipc_frame(client_fd, json, std::nullopt, deadline_after(5s)));
  }
  cua::SessionResult<std::string> receive() { return client.read_frame(std::nullopt, deadline_after(5s)); }
  // Shutting down only the write half gives the server its end of input while late answers can
  // still be read. The destructor calls this again after a test has; joinable() is false by then,
  // so the second join is skipped.
  void finish() {
    if (client_fd >= 0) ::shutdown(client_fd, SHUT_WR);
    if (server.joinable()) server.join();
  }
};

// The proof covers the pid and nonce that are sent, but not the protocol number, so a test can
// change protocol afterwards and leave the proof matching.
HelloRequest hello_for(std::uint32_t pid, const Secret& secret = test_secret()) {
  const std::string nonce = "0123456789abcdef0123456789abcdef";
  return HelloRequest{IPC_PROTOCOL_VERSION, pid, nonce, hello_proof(secret, pid, nonce)};
}

TEST(IpcServer, AnswersAnAuthenticHelloAndServesRequestsUntilTheEnd) {
  Served s;
  // Both ends of the pair belong to this process, so its own pid is the one the server accepts,
  // and also the service_pid in the answer.
  s.send(to_json(hello_for(static_cast<std::uint32_t>(::getpid()))));
  const auto ack = s.receive();
  ASSERT_TRUE(ack) << ack.error().display();
  EXPECT_EQ(*ack, R"({"protocol":5,"service_pid":)" + std::to_string(::getpid()) + "}\n");

  const struct {
    std::string request;
    std::string response;
  } exchanges[] = {
      {R"({"id":1,"method":"list_apps","params":{}})",
       R"({"id":1,"result":[{"id":"org.example.a","display_name":"A","path":null,"is_running":true,"last_used_date":null,"use_count":null,"pid":12,"risk":"normal","warning":null,"allow_persistent_approval":true}]})"},
      {R"({"id":2,"method":"resolve","params":{"identifier":"com.x"}})",
       R"({"id":2,"error":"application is not allowed for Computer Use: com.x"})"},
      {R"({"id":3,"method":"get_app_state","params":{"app":{"id":"a","display_name":"A","is_running":false,"risk":"normal","allow_persistent_approval":false},"disable_diff":false}})",
       R"({"id":3,"error":"no desktop for a"})"},
      {R"({"id":4,"method":"permissions","params":{}})",
       R"({"id":4,"result":{"accessibility":"granted","screen_recording":"denied","platform":"mac","executor":"current_process","ready":false}})"},
      {R"({"id":5,"method":"resolve","params":{}})", R"({"id":5,"error":"invalid params for resolve: missing field `identifier`"})"},
      {R"({"id":6,"method":"get_app_state","params":{"app":{},"disable_diff":true}})",
       R"({"id":6,"error":"invalid params for get_app_state: missing field `id`"})"},
      {R"({"id":7,"method":"click","params":{}})", R"({"id":7,"error":"unknown method: click"})"},
  };
  // An error answers only its own request: id 3 still gets its reply after id 2 has failed.
  for (const auto& e : exchanges) {
    SCOPED_TRACE(e.request);
    s.send(e.request);
    const auto response = s.receive();
    ASSERT_TRUE(response) << response.error().display();
    EXPECT_EQ(*response, e.response + "\n");
  }
  s.finish();
  EXPECT_TRUE(s.outcome) << s.outcome.error();
}

TEST(IpcServer, RefusedHellosGetNoAnswer) {
  Secret wrong = test_secret();
  wrong[0] ^= 1;
  const auto own_pid = static_cast<std::uint32_t>(::getpid());
  HelloRequest old_protocol = hello_for(own_pid);
  old_protocol.protocol = 4;
  const struct {
    const char* name;
    std::string hello;
    std::string reason;
  } cases[] = {
      {"older protocol", to_json(old_protocol), "hello with protocol 4"},
      {"pid of another process", to_json(hello_for(own_pid + 1)), "hello pid does not match the connecting process"},
      {"proof made with another secret", to_json(hello_for(own_pid, wrong)), "hello proof does not verify"},
      {"not a hello", R"({"id":1,"method":"list_apps","params":{}})", "invalid hello: missing field `protocol`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s;
    s.send(c.hello);
    const auto answer = s.receive();
    ASSERT_FALSE(answer) << *answer;
    // The client learns only that the connection closed; the reason stays in the server's outcome.
    EXPECT_EQ(answer.error().message(), "IPC connection closed before complete frame");
    s.finish();
    ASSERT_FALSE(s.outcome);
    EXPECT_EQ(s.outcome.error(), c.reason);
  }
}

TEST(IpcServer, SecretNeedsExactly64HexCharacters) {
  // Two characters make one byte: aa becomes 0xaa, 32 times over.
  EXPECT_EQ(parse_secret(std::string(64, 'a')), std::optional(Secret{[] {
              Secret s{};
              s.fill(0xaa);
              return s;
            }()}));
  EXPECT_FALSE(parse_secret(std::string(62, 'a')));
  EXPECT_FALSE(parse_secret(std::string(66, 'a')));
  EXPECT_FALSE(parse_secret(std::string(63, 'a') + "g"));
  EXPECT_FALSE(parse_secret(""));
}

}  // namespace
