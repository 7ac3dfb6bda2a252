// The MCP server's reader of its standard input: lines cut at any read size
// (with a small line limit, so oversized lines are common), each parsed as a
// JSON-RPC message, and the arguments of every tool call read into a call.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "messages.h"
#include "tools.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 97;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  mcp::LineReader reader(
      [&](char* buffer, std::size_t capacity) -> long {
        const std::size_t n = std::min({step, capacity, input.size()});
        std::copy_n(input.data(), n, buffer);
        input.remove_prefix(n);
        return static_cast<long>(n);
      },
      4096);
  while (const auto line = reader.next()) {
    if (line->oversized) continue;
    const auto message = mcp::parse_message(line->text);
    if (!message || !*message) continue;
    const auto& m = **message;
    const auto name = m.params.find("name");
    if (m.method != "tools/call" || name == m.params.end() || !name->is_string()) continue;
    const auto arguments = m.params.find("arguments");
    (void)mcp::read_call(name->get<std::string>(),
                         arguments == m.params.end() ? nlohmann::json::object() : *arguments);
  }
  return 0;
}
