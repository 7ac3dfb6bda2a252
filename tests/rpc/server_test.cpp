// The service's end of the RPC connection, driven over a socket pair: the
// hello is checked against the real peer, every answer echoes the envelope,
// and hostile bodies are answered, not obeyed.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "cua/rpc.h"

namespace {

using nlohmann::json;
namespace rpc = cua::rpc;

// Notes every method that gets through to it, so a test can show that a refused request never
// reached the backend, not merely that it was answered with an error.
class RecordingBackend : public rpc::RpcServiceBackend {
 public:
  rpc::RpcResult<json> answer(const Request& r) override {
    methods.emplace_back(r.method);
    return json{{"answered", r.method}};
  }
  std::vector<std::string> methods;
};

class RpcServer : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void TearDown() override { close(); }

  // Serves one end of the socket pair on another thread and keeps the other as the client. Both
  // ends belong to this process, so the peer the server sees has the pid of the test.
  void open() {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_ = cua::ipc::UniqueFd(fds[0]);
    secret_.fill(7);
    // Copies the descriptor into the task, because the local array may be gone by the time the
    // task runs. The UniqueFd made inside then owns it.
    served_ = std::async(std::launch::async, [this, server = fds[1]] {
      return rpc::serve_rpc_connection(cua::ipc::UniqueFd(server), secret_, backend_);
    });
  }
  // The client end goes first, since a server waiting for the next frame ends only when its peer
  // hangs up; waiting first could block forever. A test that has already taken the result leaves
  // the future invalid, and that must not be waited on.
  void close() {
    client_.reset();
    if (served_.valid()) served_.wait();
  }

  json request(std::uint64_t id, const std::string& method, json params, std::uint64_t deadline = 0) {
    // Zero selects the usual deadline counted from now. Any other value is sent unchanged, so a
    // test can pass 1 to get a deadline long past.
    if (deadline == 0) deadline = *rpc::unix_now_ms() + rpc::kRequestDeadlineMs;
    return json{{"jsonrpc", "2.0"},
                {"id", id},
                {"method", method},
                {"params", std::move(params)},
                {"clientApiVersion", rpc::RPC_API_VERSION},
                {"turnMetadata", nullptr},
                {"deadlineUnixMilliseconds", deadline}};
  }

  json exchange(const std::string& body) {
    // One deadline of 30 seconds covers both the sending and the reading, so a silent server fails
    // the test instead of hanging it.
    const rpc::FrameIo io{nullptr, cua::ipc::deadline_after(std::chrono::seconds(30))};
    EXPECT_TRUE(rpc::send_all(client_.get(), rpc::encode_frame(body), io));
    const auto answer = rpc::read_frame(client_.get(), io);
    // The error text becomes a JSON string, so a comparison with an expected envelope fails and
    // prints the reason.
    if (!answer) return answer.error();
    return json::parse(*answer);
  }

  json hello(std::uint32_t pid, bool right_proof = true) {
    const std::string nonce(32, 'a');
    cua::ipc::Secret key = secret_;
    // Flips one bit, turning the first key byte from 7 into 6, which is enough to give a different
    // proof.
    if (!right_proof) key[0] ^= 1;
    return request(1, "hello",
                   {{"nonce", nonce}, {"pid", pid}, {"proof", cua::ipc::hello_proof(key, pid, nonce)}});
  }

  static json error_of(const std::string& message, std::int64_t code, std::uint64_t id) {
    return json{{"jsonrpc", "2.0"},
                {"id", id},
                {"clientApiVersion", rpc::RPC_API_VERSION},
                {"error", {{"code", code}, {"message", message}}}};
  }

  cua::ipc::UniqueFd client_;
  cua::ipc::Secret secret_{};
  RecordingBackend backend_;
  std::future<cua::ipc::ServeResult> served_;
};

TEST_F(RpcServer, AnswersEchoTheEnvelope) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  EXPECT_EQ(exchange(hello(self).dump()),
            (json{{"jsonrpc", "2.0"},
                  {"id", 1},
                  {"clientApiVersion", rpc::RPC_API_VERSION},
                  {"result", {{"clientApiVersion", rpc::RPC_API_VERSION}, {"servicePid", ::getpid()}}}}));
  EXPECT_EQ(exchange(request(2, "listApps", json::object()).dump()),
            (json{{"jsonrpc", "2.0"},
                  {"id", 2},
                  {"clientApiVersion", rpc::RPC_API_VERSION},
                  {"result", {{"answered", "listApps"}}}}));
  EXPECT_EQ(exchange(hello(self).dump())["error"]["message"], "hello was already answered");
  // Hanging up is what lets the server finish, so it must come before get(). An orderly hang-up
  // counts as success.
  client_.reset();
  const auto served = served_.get();
  EXPECT_TRUE(served) << served.error();
}

TEST_F(RpcServer, RefusedHellosEndTheConnection) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  // In turn: a wrong proof, a proof that is right for a pid other than the peer's, and a request
  // sent before any hello. The bodies stay valid across reconnects because open() fills in the
  // same secret each time.
  const std::string cases[] = {hello(self, false).dump(), hello(self + 1).dump(),
                               request(1, "listApps", json::object()).dump()};
  for (const auto& body : cases) {
    SCOPED_TRACE(body);
    close();
    open();
    EXPECT_EQ(exchange(body), error_of("hello refused", -32001, 1));
    // The client end is still open here, so this returns only because the server itself ends a
    // refused connection.
    const auto served = served_.get();
    EXPECT_FALSE(served);
  }
  EXPECT_EQ(backend_.methods, std::vector<std::string>{});
}

TEST_F(RpcServer, HostileOrLateRequestsAreAnsweredNotObeyed) {
  ASSERT_TRUE(exchange(hello(static_cast<std::uint32_t>(::getpid())).dump()).contains("result"));
  // The deadline is one millisecond after the Unix epoch. The request is well-formed and keeps its
  // id in the answer, and the connection goes on to take the next body.
  EXPECT_EQ(exchange(request(2, "listApps", json::object(), 1).dump()),
            error_of("request deadline has passed", -32000, 2));
  // Balanced brackets, 200 levels deep, with no envelope around them. There is no id to echo, so
  // the answer carries null.
  const auto deep = exchange(std::string(200, '[') + std::string(200, ']'));
  EXPECT_EQ(deep["error"]["code"], -32600);
  EXPECT_TRUE(deep["id"].is_null());
  EXPECT_FALSE(served_.get());
  EXPECT_EQ(backend_.methods, std::vector<std::string>{});
}

}  // namespace
