/*
 * The client side of the RPC: starts the helper process, connects to its socket and exchanges one
 * request and one response at a time. connect builds the session and then sends hello through the
 * same call method as later requests. A broken transport or a response that does not fit its
 * request goes through fail_closed, which drops both socket and helper, so later calls fail until
 * a new connect. An error the service itself returns leaves the session open.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <limits>

#include "cua/encoding.h"
#include "cua/rpc.h"
#include "ipc/connection.h"

namespace cua::rpc {
namespace {

// Never sent as an id: call stops here, so advancing next_id_ cannot wrap to zero.
constexpr std::uint64_t kLastId = std::numeric_limits<std::uint64_t>::max();

// The first two texts match check_interrupted, so a cancel or timeout reads the same during
// startup as in a call.
constexpr ipc::StartupWording kRpcStartupWording{"native CUA cancelled", "native CUA deadline exceeded",
                                                 "native CUA helper exited during startup", ""};

RpcResult<void> check_interrupted(const ipc::CancelFlag& cancel, ipc::Deadline deadline) {
  if (cancel.is_cancelled()) return std::unexpected("native CUA cancelled");
  if (MonotonicClock::now() > deadline) return std::unexpected("native CUA deadline exceeded");
  return {};
}

// A JSON number that is a whole number of at least zero.
std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // A value may be stored as signed and still be non-negative, so both integer kinds are accepted.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

bool is_i64(const nlohmann::json& v) {
  // Unsigned values above the signed maximum, such as 9223372036854775808, do not fit and are
  // refused.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max();
  return v.is_number_integer();
}

bool is_string_equal(const nlohmann::json& object, const char* key, std::string_view expected) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

std::string session_error_text(const SessionError& error) { return error.display(); }

}  // namespace

RpcResult<std::uint64_t> unix_now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would wrap to a huge value in the unsigned cast below.
  if (since_epoch.count() < 0) return std::unexpected("system clock is before the Unix epoch");
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return static_cast<std::uint64_t>(ms);
}

// Writes the members that decode_request looks for, plus turnMetadata. The deadline is Unix time,
// which the service compares with its own unix_now_ms.
std::string request_envelope(std::uint64_t id, std::string_view method, const nlohmann::json& params,
                             const nlohmann::json& turn_metadata, std::uint64_t deadline_unix_ms) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object();
  w.key("jsonrpc");
  w.string("2.0");
  w.key("id");
  w.uint(id);
  w.key("method");
  w.string(method);
  w.key("params");
  w.value(params);
  w.key("clientApiVersion");
  w.string(RPC_API_VERSION);
  w.key("turnMetadata");
  w.value(turn_metadata);
  w.key("deadlineUnixMilliseconds");
  w.uint(deadline_unix_ms);
  w.end_object();
  return out;
}

CuaRpcSession::CuaRpcSession(ipc::OwnedService service, ipc::CancelFlag cancel, ipc::UniqueFd socket)
    : service_(std::move(service)), cancel_(std::move(cancel)), socket_(std::move(socket)) {}

// Moving an optional leaves the source engaged, so exchange with nullopt is what makes the old
// session report no helper. The cancel flag is copied, not taken.
CuaRpcSession::CuaRpcSession(CuaRpcSession&& other) noexcept
    : turn_metadata(std::move(other.turn_metadata)),
      service_(std::exchange(other.service_, std::nullopt)),
      cancel_(other.cancel_),
      next_id_(other.next_id_),
      socket_(std::move(other.socket_)) {}

CuaRpcSession& CuaRpcSession::operator=(CuaRpcSession&& other) noexcept {
  // Without this test a self-assignment would close its own transport.
  if (this != &other) {
    // The current socket and helper are shut down in order before their members are overwritten.
    close_transport();
    turn_metadata = std::move(other.turn_metadata);
    service_ = std::exchange(other.service_, std::nullopt);
    cancel_ = other.cancel_;
    next_id_ = other.next_id_;
    socket_ = std::move(other.socket_);
  }
  return *this;
}

CuaRpcSession::~CuaRpcSession() { close_transport(); }

std::optional<pid_t> CuaRpcSession::service_pid() const {
  if (!service_) return std::nullopt;
  return service_->pid();
}

void CuaRpcSession::close_transport() {
  // The socket goes first, so the helper can see end of input before its owner is dropped below. A
  // second call finds both members empty and does nothing.
  if (socket_.valid()) {
    ::shutdown(socket_.get(), SHUT_RDWR);
    socket_.reset();
  }
  // Dropping the owned helper gives it its grace period to see end of input.
  service_.reset();
}

// For failures after which the stream can no longer be matched to requests. Returns the error so
// callers can close and return in one statement.
std::unexpected<std::string> CuaRpcSession::fail_closed(std::string message) {
  close_transport();
  return std::unexpected(std::move(message));
}

RpcResult<CuaRpcSession> CuaRpcSession::connect(ipc::CancelFlag cancel, std::uint32_t max_image_long) {
  // Checked only before the helper is started; the hello below gets its own deadline inside call.
  const ipc::Deadline deadline = ipc::deadline_after(kCallDeadline);
  if (auto ok = check_interrupted(cancel, deadline); !ok) return std::unexpected(ok.error());
  const auto executable = ipc::locate_service_executable();
  if (!executable) return std::unexpected("signed Brisq CUA service is unavailable");
  const auto materials = ipc::draw_launch_materials(ipc::HelperMode::Rpc);
  if (!materials) return std::unexpected(session_error_text(materials.error()));
  if (auto ok = check_interrupted(cancel, deadline); !ok) return std::unexpected(ok.error());

  const std::vector<std::string> args{"--rpc", "--socket", materials->socket_path.string(),
                                      "--max-image-long",
                                      std::to_string(std::max(max_image_long, kMinImageLong))};
  // The helper receives the secret through its environment, not its arguments; the hello proof
  // below is made from the same secret.
  const auto environment = ipc::service_environment(hex_encode(materials->secret), ipc::HelperMode::Rpc);
  auto child = ipc::spawn_child(*executable, args, environment, "native CUA");
  if (!child) return std::unexpected(child.error().message());
  // From here the helper has an owner, so each early return below also drops it.
  ipc::OwnedService service(std::move(*child), materials->socket_path);
  // Kept now because service is moved into the session before the handshake compares this pid.
  const pid_t child_pid = service.pid();

  auto socket =
      ipc::wait_for_service_socket(materials->socket_path, service.child(), cancel, kRpcStartupWording);
  if (!socket) return std::unexpected(socket.error().message());
  // Needed before the first call: a receive without a timeout could block past the deadline, which
  // is only checked between system calls.
  if (auto ok = ipc::set_receive_timeout(socket->get(), ipc::kSocketTimeout); !ok) {
    return std::unexpected(ok.error().message());
  }
  if (auto ok = ipc::set_send_timeout(socket->get(), ipc::kSocketTimeout); !ok) {
    return std::unexpected(ok.error().message());
  }
  CuaRpcSession session(std::move(service), cancel, std::move(*socket));

  const auto nonce = ipc::random_hex(16);
  if (!nonce) return std::unexpected(session_error_text(nonce.error()));
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const nlohmann::json hello{
      {"nonce", *nonce}, {"pid", pid}, {"proof", ipc::hello_proof(materials->secret, pid, *nonce)}};
  // Using call gives hello the same envelope and id checks as other requests. On failure the
  // session's destructor closes the transport.
  const auto answer = session.call("hello", hello);
  if (!answer) return std::unexpected(answer.error());
  // is_object and contains come before at, which throws on a missing key. A servicePid that is not
  // a non-negative integer yields nullopt, which equals no pid.
  const bool matches =
      answer->is_object() && is_string_equal(*answer, "clientApiVersion", RPC_API_VERSION) &&
      answer->contains("servicePid") &&
      non_negative_integer(answer->at("servicePid")) == static_cast<std::uint64_t>(child_pid);
  if (!matches) return session.fail_closed("native CUA handshake version or helper PID mismatch");
  return session;
}

// The two layers separate kinds of failure. An outer error means the response cannot be used and
// call closes the session; an inner error is the service's own answer, and the session goes on.
RpcResult<RpcResult<nlohmann::json>> read_response(const nlohmann::json& r, std::uint64_t id) {
  const bool envelope_ok = r.is_object() && is_string_equal(r, "jsonrpc", "2.0") && r.contains("id") &&
                           non_negative_integer(r.at("id")) == id &&
                           is_string_equal(r, "clientApiVersion", RPC_API_VERSION);
  if (!envelope_ok) return std::unexpected("native CUA response version or ID mismatch");
  const auto result = r.find("result");
  const auto error = r.find("error");
  // Equal truth values mean both members are present or both are absent, and either case is
  // refused.
  if ((result != r.end()) == (error != r.end())) {
    return std::unexpected("RPC response requires exactly one of result/error");
  }
  if (result != r.end()) return RpcResult<nlohmann::json>(*result);
  const auto message = error->is_object() ? error->find("message") : error->end();
  if (!error->is_object() || message == error->end() || !message->is_string()) {
    return std::unexpected("invalid RPC error message");
  }
  const auto code = error->find("code");
  // The code must be well formed, but only the message is passed on to the caller.
  if (code == error->end() || !is_i64(*code)) return std::unexpected("invalid RPC error code");
  return RpcResult<nlohmann::json>(std::unexpected(message->get<std::string>()));
}

// Checks made before the socket is looked at return a plain error and leave the session as it was.
// From the transport check on, each failure closes it.
RpcResult<nlohmann::json> CuaRpcSession::call(std::string_view method, const nlohmann::json& params) {
  if (next_id_ == kLastId) return std::unexpected("native CUA request IDs exhausted");
  const auto now = unix_now_ms();
  if (!now) return std::unexpected(now.error());
  // Written as a subtraction so that the test itself cannot overflow; it guarantees the sum sent
  // as the deadline fits.
  if (*now > kLastId - kRequestDeadlineMs) return std::unexpected("native CUA deadline overflow");
  if (!params.is_object()) return std::unexpected("RPC params must be an object");
  if (!turn_metadata.is_object() && !turn_metadata.is_null()) {
    return std::unexpected("turnMetadata must be an object or null");
  }
  // This monotonic deadline limits the local wait for both write and read; the Unix one in the
  // envelope is for the service.
  const ipc::Deadline deadline = ipc::deadline_after(kCallDeadline);
  if (!socket_.valid()) return fail_closed("native CUA transport is closed; reconnect explicitly");
  if (auto ok = check_interrupted(cancel_, deadline); !ok) return fail_closed(ok.error());

  const std::uint64_t id = next_id_;
  const std::string body = request_envelope(id, method, params, turn_metadata, *now + kRequestDeadlineMs);
  if (body.empty() || body.size() > kMaxFrameBody) return fail_closed("native CUA frame exceeds size limit");
  const FrameIo io{&cancel_, deadline};
  if (auto sent = send_all(socket_.get(), encode_frame(body), io); !sent) return fail_closed(sent.error());
  // Advanced only after a complete send. A failed send closes the session, so its id is not reused
  // on this connection.
  next_id_ = id + 1;

  // One request is outstanding at a time, so the next frame has to be its answer; read_response
  // confirms that by id.
  auto frame = read_frame(socket_.get(), io);
  if (!frame) return fail_closed(frame.error());
  auto response = json::parse(*frame);
  if (!response) return fail_closed("invalid native CUA frame: " + response.error());
  // A cancellation that raced with the answer still wins.
  if (auto ok = check_interrupted(cancel_, deadline); !ok) return fail_closed(ok.error());

  auto outcome = read_response(*response, id);
  if (!outcome) return fail_closed(std::move(outcome.error()));
  // May still hold the service's error; the transport stays open either way.
  return std::move(*outcome);
}

}  // namespace cua::rpc
