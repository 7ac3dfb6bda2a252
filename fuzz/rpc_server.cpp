// The service's end of the RPC transport: after a valid hello from this very
// process, the input is the rest of what the client sends.
#include <thread>

#include "cua/rpc.h"
#include "fuzz_support.h"

namespace rpc = cua::rpc;

namespace {

// Answers every method with its params, or an error when they hold "fail".
class EchoBackend : public rpc::RpcServiceBackend {
 public:
  rpc::RpcResult<nlohmann::json> answer(const Request& request) override {
    if (request.params.contains("fail")) return std::unexpected(std::string("failed"));
    return request.params;
  }
};

std::string hello_frame(const cua::ipc::Secret& secret) {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const std::string nonce = "00112233445566778899aabbccddeeff";
  const nlohmann::json hello{{"nonce", nonce}, {"pid", pid}, {"proof", cua::ipc::hello_proof(secret, pid, nonce)}};
  return rpc::encode_frame(rpc::request_envelope(1, "hello", hello, nullptr, UINT64_MAX / 2));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > fuzz::kMaxStreamInput) return -1;
  static const cua::ipc::Secret secret{1, 2, 3, 4, 5, 6, 7, 8};
  static const std::string hello = hello_frame(secret);

  fuzz::FedSocket socket = fuzz::feed_socket(hello + std::string(fuzz::as_text(data, size)));
  // The replies are drained so the service never waits on a full buffer.
  std::thread drain([fd = socket.writer.get()] {
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  });
  EchoBackend backend;
  (void)rpc::serve_rpc_connection(std::move(socket.reader), secret, backend);
  drain.join();
  return 0;
}
