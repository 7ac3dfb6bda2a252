// The native JSON-RPC session: the helper service started in its "--rpc"
// mode, JSON-RPC 2.0 messages in length-prefixed frames, any method with any
// parameters. Test drivers use it to reach the service's action methods.
// Errors here are plain message strings.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cua/ipc.h"
#include "cua/platform/value.h"

namespace cua::rpc {

inline constexpr std::string_view RPC_API_VERSION = "BrisqComputerUseRPC-1";
// A frame body is between 1 byte and 8 MiB.
inline constexpr std::uint32_t kMaxFrameBody = 8u * 1024u * 1024u;
inline constexpr std::size_t kFramePrefixBytes = 4;
// Every request's wall-clock deadline, and the monotonic bound of its I/O.
inline constexpr std::uint64_t kRequestDeadlineMs = 120'000;
inline constexpr std::chrono::milliseconds kCallDeadline{kRequestDeadlineMs};
// The helper is never asked for model images smaller than this.
inline constexpr std::uint32_t kMinImageLong = 256;

template <class T>
using RpcResult = std::expected<T, std::string>;

// ---- frames (both ends) -----------------------------------------------------

// The 4-byte little-endian length followed by the body, as one buffer.
std::string encode_frame(std::string_view body);
std::uint32_t decode_frame_length(const char (&prefix)[kFramePrefixBytes]);

// What stops a frame loop early: the flag (set → "native CUA cancelled") and
// the deadline (passed → "native CUA deadline exceeded").
struct FrameIo {
  const ipc::CancelFlag* cancel = nullptr;  // none on the service's side
  ipc::Deadline deadline = ipc::Deadline::max();
};

// Sends every byte, looking at the flag and the deadline before each send.
RpcResult<void> send_all(int fd, std::string_view bytes, const FrameIo& io);
// Receives exactly size bytes the same way; the peer closing reads
// "native CUA connection closed".
RpcResult<void> recv_exact(int fd, char* data, std::size_t size, const FrameIo& io);
// One frame body; a length of 0 or above 8 MiB is refused without reading it.
RpcResult<std::string> read_frame(int fd, const FrameIo& io);

// ---- the client's session ---------------------------------------------------

class CuaRpcSession {
 public:
  // Launches the helper in its RPC mode, waits for its socket and says hello
  // with the proof; the answer must name our version and the child's pid.
  static RpcResult<CuaRpcSession> connect(ipc::CancelFlag cancel, std::uint32_t max_image_long);

  CuaRpcSession(CuaRpcSession&& other) noexcept;
  CuaRpcSession& operator=(CuaRpcSession&& other) noexcept;
  CuaRpcSession(const CuaRpcSession&) = delete;
  CuaRpcSession& operator=(const CuaRpcSession&) = delete;
  ~CuaRpcSession();

  // One request and its response: the "result", or the error's message. A
  // transport or protocol failure closes the transport for good.
  RpcResult<nlohmann::json> call(std::string_view method, const nlohmann::json& params);

  // Shuts the connection down and lets the helper go (grace period, then SIGKILL).
  void close_transport();

  // Sent as "turnMetadata" with every request; null after connect.
  nlohmann::json turn_metadata;

  [[nodiscard]] bool transport_open() const { return socket_.valid(); }
  [[nodiscard]] std::optional<pid_t> service_pid() const;
  [[nodiscard]] std::uint64_t next_id() const { return next_id_; }

 private:
  CuaRpcSession(ipc::OwnedService service, ipc::CancelFlag cancel, ipc::UniqueFd socket);
  RpcResult<nlohmann::json> exchange(std::uint64_t id, const std::string& request);
  // Closes the transport, then hands the message back.
  std::unexpected<std::string> fail_closed(std::string message);

  std::optional<ipc::OwnedService> service_;
  ipc::CancelFlag cancel_;
  std::uint64_t next_id_ = 1;
  ipc::UniqueFd socket_;
};

// The request envelope as the session writes it (members in protocol order).
std::string request_envelope(std::uint64_t id, std::string_view method, const nlohmann::json& params,
                             const nlohmann::json& turn_metadata, std::uint64_t deadline_unix_ms);

// A parsed response body checked against the request's id: the inner value is
// the "result" or the error's message; the outer error is a malformed response,
// after which the transport is closed.
RpcResult<RpcResult<nlohmann::json>> read_response(const nlohmann::json& response, std::uint64_t id);

// ---- the service's side -----------------------------------------------------

// What the service's RPC mode serves besides the hello: the session
// operations and the action methods. Each answers a result or an error text.
class RpcServiceBackend {
 public:
  virtual ~RpcServiceBackend() = default;
  // method and params as the client sent them; the deadline is the request's
  // wall-clock deadline, and `peer_gone` tells whether the client has hung up
  // (long actions look at both and stop early).
  struct Request {
    std::string_view method;
    const nlohmann::json& params;
    std::uint64_t deadline_unix_ms;
    const std::function<bool()>& peer_gone;
  };
  virtual RpcResult<nlohmann::json> answer(const Request& request) = 0;
};

// Answers the hello only for a peer of the same user whose pid is the one in
// the hello and whose proof verifies, then serves one request at a time until
// the client hangs up. Every body is parsed with the same nesting limit as
// the IPC frames.
ipc::ServeResult serve_rpc_connection(ipc::UniqueFd connection, const ipc::Secret& secret,
                                      RpcServiceBackend& backend);

// Milliseconds since 1970 on the wall clock.
RpcResult<std::uint64_t> unix_now_ms();

}  // namespace cua::rpc
