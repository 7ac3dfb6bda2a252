// The RPC transport as the client reads it: length-prefixed frames, each body
// parsed and checked as the response to a request whose id the input picks.
#include <cstring>

#include "cua/json.h"
#include "cua/rpc.h"
#include "fuzz_support.h"

namespace rpc = cua::rpc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > fuzz::kMaxStreamInput) return -1;
  const std::uint64_t id = data[0];
  fuzz::FedSocket socket = fuzz::feed_socket(fuzz::as_text(data + 1, size - 1));
  const rpc::FrameIo io{nullptr, cua::ipc::deadline_after(std::chrono::seconds(10))};
  for (;;) {
    const auto body = rpc::read_frame(socket.reader.get(), io);
    if (!body) break;
    fuzz::require(!body->empty() && body->size() <= rpc::kMaxFrameBody, "frame body within its bounds");
    const auto parsed = cua::json::parse(*body);
    if (parsed) (void)rpc::read_response(*parsed, id);
  }
  return 0;
}
