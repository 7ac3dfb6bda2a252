/*
 * Serves one client on an accepted socket: first the hello, then requests one after another until
 * the client hangs up. No request is read before the handshake has succeeded. End of input between
 * requests is the normal way to finish, while a failed read, an undecodable request or a failed
 * write ends the connection with an error text. A request that merely fails in the backend is
 * answered with an error, and the loop goes on.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "cua/ipc.h"
#include "ipc/connection.h"
#include "ipc/peer_check.h"

namespace cua::ipc {
namespace {

// Why a hello is refused; the secret and the proof never appear in the text.
std::expected<void, std::string> check_hello(const HelloRequest& hello, const ucred& peer,
                                             const Secret& secret) {
  if (hello.protocol != IPC_PROTOCOL_VERSION) {
    return std::unexpected("hello with protocol " + std::to_string(hello.protocol));
  }
  return check_peer_proof(peer, hello.pid, hello.nonce, hello.proof, secret);
}

ServeResult handshake(IpcReader& reader, int writer, const Secret& secret) {
  // The peer's identity comes from the socket, which gives the pid claimed in the hello something
  // independent to be compared with.
  const auto peer = peer_credentials(reader.fd());
  if (!peer) return std::unexpected(peer.error());
  // Covers reading the hello and writing the acknowledgement, so a client that connects and stays
  // silent cannot hold the helper forever.
  const Deadline deadline = deadline_after(kOperationDeadline);
  const auto frame = reader.read_frame(std::nullopt, deadline);
  if (!frame) return std::unexpected("hello: " + frame.error().message());
  const auto hello = decode_hello_request(*frame);
  if (!hello) return std::unexpected("invalid hello: " + hello.error());
  if (auto ok = check_hello(*hello, *peer, secret); !ok) return ok;
  // The client compares this pid with that of the child it spawned.
  const HelloAck ack{IPC_PROTOCOL_VERSION, static_cast<std::uint32_t>(::getpid())};
  if (auto ok = write_ipc_frame(writer, to_json(ack), std::nullopt, deadline); !ok) {
    return std::unexpected("hello: " + ok.error().message());
  }
  return {};
}

// A response that does not fit one frame becomes an error the client can read.
std::string response_frame(const RpcRequest& request, ServiceBackend& backend) {
  std::string text = to_json(answer_request(request, backend));
  // The backend has already done its work when the size is measured, so the error replaces only
  // the answer and undoes nothing. A text of exactly kMaxFrameBytes is replaced as well. The
  // replacement keeps the request's id, so the client accepts it as the answer and its session
  // stays usable.
  if (text.size() < kMaxFrameBytes) return text;
  return to_json(RpcResponse{request.id, std::nullopt,
                             "result of " + request.method + " does not fit in one IPC frame"});
}

}  // namespace

ServeResult serve_ipc_connection(UniqueFd connection, const Secret& secret, ServiceBackend& backend) {
  auto prepared = prepare_connection(std::move(connection));
  if (!prepared) return std::unexpected(prepared.error().message());
  auto& [reader, writer] = *prepared;
  if (auto ok = handshake(reader, writer.get(), secret); !ok) return ok;
  for (;;) {
    // Between requests the service only waits: its client decides how long a session lasts.
    const auto frame = reader.read_frame(std::nullopt, Deadline::max());
    if (!frame && reader.saw_end_of_input()) return {};
    if (!frame) return std::unexpected(frame.error().message());
    const auto request = decode_rpc_request(*frame);
    // Without a decoded id the client could not match a reply, so the connection ends here instead
    // of answering.
    if (!request) return std::unexpected("invalid request frame: " + request.error());
    const auto written = write_ipc_frame(writer.get(), response_frame(*request, backend), std::nullopt,
                                         deadline_after(kOperationDeadline));
    if (!written) return std::unexpected("response: " + written.error().message());
  }
}

}  // namespace cua::ipc
