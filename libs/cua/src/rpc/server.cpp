/*
 * Serves one client connection, one request at a time: read a frame, parse it, decode the
 * envelope, answer, reply. The first request has to be a hello whose proof fits the socket's peer
 * credentials; until then nothing reaches the backend. A malformed frame or envelope, or a refused
 * hello, gets an error reply and ends the connection. A repeated hello, an expired deadline or a
 * backend error is only reported, and the loop goes on.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "cua/rpc.h"
#include "ipc/peer_check.h"

namespace cua::rpc {
namespace {

// JSON-RPC's own codes for a broken request, and ours for a refused or failed one.
constexpr std::int64_t kInvalidRequest = -32600;
constexpr std::int64_t kHelloRefused = -32001;
constexpr std::int64_t kServiceError = -32000;

struct Request {
  std::uint64_t id = 0;
  std::string method;
  nlohmann::json params;
  std::uint64_t deadline_unix_ms = 0;
};

// An empty id marks a request whose id could not be read. The code is used only when outcome holds
// an error.
struct Reply {
  std::optional<std::uint64_t> id;
  RpcResult<nlohmann::json> outcome;
  std::int64_t code = kServiceError;
};

std::string response_body(const Reply& reply) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("jsonrpc");
  w.string("2.0");
  w.key("id");
  w.optional(reply.id, [&](std::uint64_t id) { w.uint(id); });
  w.key("clientApiVersion");
  w.string(RPC_API_VERSION);
  // Exactly one of result and error is written; read_response on the client side rejects both or
  // neither.
  if (reply.outcome) {
    w.key("result");
    w.value(*reply.outcome);
  } else {
    w.key("error");
    w.value(nlohmann::json{{"code", reply.code}, {"message", reply.outcome.error()}});
  }
  w.end_object();
  return out;
}

RpcResult<void> send_reply(int fd, Reply reply) {
  std::string body = response_body(reply);
  // An oversized result is swapped for a short error under the same id, so the client still gets
  // an answer and the connection stays usable.
  if (body.size() > kMaxFrameBody) {
    reply.outcome = std::unexpected(std::string("result does not fit in one frame"));
    body = response_body(reply);
  }
  // There is no cancel flag here, so a client that stops reading is bounded by this fresh deadline
  // alone.
  return send_all(fd, encode_frame(body), FrameIo{nullptr, ipc::deadline_after(kCallDeadline)});
}

// A value held as signed or floating point, such as -1 or 1.0, counts as absent. On a non-object
// find returns end(), so the serve loop can also probe a frame that decode_request refused.
std::optional<std::uint64_t> u64_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// The envelope the client writes; the message says what is wrong with one that is not.
RpcResult<Request> decode_request(const nlohmann::json& v) {
  if (!v.is_object()) return std::unexpected("request is not an object");
  const auto jsonrpc = v.find("jsonrpc");
  if (jsonrpc == v.end() || *jsonrpc != "2.0") return std::unexpected("jsonrpc must be \"2.0\"");
  const auto id = u64_member(v, "id");
  if (!id) return std::unexpected("id must be a non-negative integer");
  const auto method = v.find("method");
  if (method == v.end() || !method->is_string()) return std::unexpected("method must be a string");
  const auto params = v.find("params");
  if (params == v.end() || !params->is_object()) return std::unexpected("params must be an object");
  const auto version = v.find("clientApiVersion");
  if (version == v.end() || *version != RPC_API_VERSION) {
    return std::unexpected("clientApiVersion must be \"" + std::string(RPC_API_VERSION) + "\"");
  }
  const auto deadline = u64_member(v, "deadlineUnixMilliseconds");
  if (!deadline) return std::unexpected("deadlineUnixMilliseconds must be a non-negative integer");
  // Each optional and iterator used here was checked above; the request gets its own copies of
  // method and params.
  return Request{*id, method->get<std::string>(), *params, *deadline};
}

bool deadline_passed(std::uint64_t deadline_unix_ms) {
  const auto now = unix_now_ms();
  // An unreadable clock counts as expired. The deadline itself is still in time: with 5000, a
  // clock at 5000 passes and 5001 does not.
  return !now || *now > deadline_unix_ms;
}

// The hello's proof, checked against who is really on the other end.
RpcResult<void> check_hello(const Request& request, const ucred& peer, const ipc::Secret& secret) {
  if (request.method != "hello") return std::unexpected("the first request must be hello");
  const auto& p = request.params;
  const auto nonce = p.find("nonce");
  const auto proof = p.find("proof");
  const auto pid = u64_member(p, "pid");
  // The type checks must precede get_ref, which throws on a non-string. The range check keeps the
  // narrowing below from turning 4294968530 into pid 1234.
  if (nonce == p.end() || !nonce->is_string() || proof == p.end() || !proof->is_string() || !pid ||
      *pid > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected("hello needs nonce, pid and proof");
  }
  return ipc::check_peer_proof(peer, static_cast<std::uint32_t>(*pid), nonce->get_ref<const std::string&>(),
                               proof->get_ref<const std::string&>(), secret);
}

// True once the client has hung up (or the connection broke).
bool peer_has_gone(int fd) {
  char byte = 0;
  // MSG_PEEK leaves the byte queued for the next read_frame, and MSG_DONTWAIT keeps the probe from
  // blocking. A client that hung up with data still unread counts as present.
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return true;
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

}  // namespace

// Returns success when the client hangs up and an error text otherwise. The connection parameter
// owns the descriptor, so fd and peer_gone are only good during this call.
ipc::ServeResult serve_rpc_connection(ipc::UniqueFd connection, const ipc::Secret& secret,
                                      RpcServiceBackend& backend) {
  const int fd = connection.get();
  // With these timeouts a quiet socket returns control to the frame loops, which can then check
  // their limits.
  if (auto ok = ipc::set_receive_timeout(fd, ipc::kSocketTimeout); !ok) {
    return std::unexpected(ok.error().message());
  }
  if (auto ok = ipc::set_send_timeout(fd, ipc::kSocketTimeout); !ok) {
    return std::unexpected(ok.error().message());
  }
  const auto peer = ipc::peer_credentials(fd);
  if (!peer) return std::unexpected(peer.error());
  // Handed to the backend so that long work can notice a client that has left.
  const std::function<bool()> peer_gone = [fd] { return peer_has_gone(fd); };

  bool greeted = false;
  for (;;) {
    // Between requests the service only waits: its client decides how long a session lasts.
    const auto body = read_frame(fd, FrameIo{});
    if (!body && body.error() == "native CUA connection closed") return {};
    if (!body) return std::unexpected("request: " + body.error());
    const auto parsed = json::parse(*body);
    if (!parsed) {
      (void)send_reply(
          fd, {std::nullopt, std::unexpected("invalid request frame: " + parsed.error()), kInvalidRequest});
      return std::unexpected("invalid request frame: " + parsed.error());
    }
    const auto request = decode_request(*parsed);
    // The reply carries the id if that much was readable, then the connection ends.
    if (!request) {
      (void)send_reply(fd, {u64_member(*parsed, "id"), std::unexpected("invalid request: " + request.error()),
                            kInvalidRequest});
      return std::unexpected("invalid request: " + request.error());
    }

    Reply reply{request->id, nlohmann::json(nullptr)};
    // Branch order matters: the greeting test comes first, so backend.answer is out of reach
    // before a proven hello.
    if (!greeted) {
      if (auto ok = check_hello(*request, *peer, secret); !ok) {
        // The client learns only that it was refused; the reason stays here.
        (void)send_reply(fd, {request->id, std::unexpected(std::string("hello refused")), kHelloRefused});
        return std::unexpected("hello refused: " + ok.error());
      }
      greeted = true;
      // The client compares servicePid with the process it started.
      reply.outcome = nlohmann::json{{"clientApiVersion", RPC_API_VERSION}, {"servicePid", ::getpid()}};
    } else if (request->method == "hello") {
      reply.outcome = std::unexpected(std::string("hello was already answered"));
    } else if (deadline_passed(request->deadline_unix_ms)) {
      reply.outcome = std::unexpected(std::string("request deadline has passed"));
    } else {
      reply.outcome =
          backend.answer({request->method, request->params, request->deadline_unix_ms, peer_gone});
    }
    // A client that left during the work is a normal end; sending first would report it as a
    // response error.
    if (peer_has_gone(fd)) return {};
    if (auto sent = send_reply(fd, std::move(reply)); !sent) {
      return std::unexpected("response: " + sent.error());
    }
  }
}

}  // namespace cua::rpc
