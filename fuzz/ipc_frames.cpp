// The helper transport's newline-delimited frames as the client reads them
// (a hello acknowledgement, then responses), and each frame through the
// service's request decoders too.
#include "cua/ipc.h"
#include "fuzz_support.h"

namespace ipc = cua::ipc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > fuzz::kMaxStreamInput) return -1;
  const std::string_view input = fuzz::as_text(data, size);

  fuzz::FedSocket socket = fuzz::feed_socket(input);
  ipc::IpcReader reader(std::move(socket.reader));
  const ipc::Deadline deadline = ipc::deadline_after(std::chrono::seconds(10));
  (void)ipc::read_ipc_frame<ipc::HelloAck>(reader, std::nullopt, deadline);
  for (;;) {
    const auto response = ipc::read_ipc_frame<ipc::RpcResponse>(reader, std::nullopt, deadline);
    if (!response && reader.saw_end_of_input()) break;
  }

  // The service's side decodes whole frames; a decoded message writes back to
  // a form that decodes to the same message.
  if (const auto m = ipc::decode_rpc_request(input)) {
    const auto again = ipc::decode_rpc_request(ipc::to_json(*m));
    fuzz::require(again && again->id == m->id && again->method == m->method, "request round trip");
  }
  if (const auto m = ipc::decode_hello_request(input)) {
    const auto again = ipc::decode_hello_request(ipc::to_json(*m));
    fuzz::require(again && again->pid == m->pid && again->nonce == m->nonce && again->proof == m->proof,
                  "hello round trip");
  }
  if (const auto m = ipc::decode_rpc_response(input)) {
    const auto again = ipc::decode_rpc_response(ipc::to_json(*m));
    fuzz::require(again && again->id == m->id && again->error == m->error, "response round trip");
  }
  return 0;
}
