// The stdio transport of MCP: JSON-RPC 2.0 messages, one per line, each at
// most kMaxMessageBytes. A longer line is skipped to its end and reported,
// never held whole.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mcp {

inline constexpr std::size_t kMaxMessageBytes = 8u * 1024u * 1024u;

namespace code {
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
}  // namespace code

// Lines of a byte source. The source fills a buffer and answers how many bytes
// it gave: 0 at the end of input, below 0 on an error (also the end).
class LineReader {
 public:
  using Source = std::function<long(char* buffer, std::size_t capacity)>;
  LineReader(Source source, std::size_t limit = kMaxMessageBytes);

  struct Line {
    std::string text;        // without the line feed (nor a carriage return before it)
    bool oversized = false;  // the line was longer than the limit; text is empty
  };
  // The next line; empty at the end of input. A last line without a line feed counts.
  std::optional<Line> next();

 private:
  bool fill();

  Source source_;
  std::size_t limit_;
  std::string buffer_;
  std::size_t start_ = 0;
  bool ended_ = false;
  bool skipping_ = false;
};

// One message as the server reads it.
struct Message {
  nlohmann::json id;  // null for a notification
  std::string method;
  nlohmann::json params;  // an object
  bool notification = false;
};

// A message the server cannot take, with the id to answer (null when unknown).
struct MessageError {
  int code = code::kInvalidRequest;
  std::string message;
  nlohmann::json id;
};

// Parses one line. Responses from the client (no method) come back as nullopt:
// there is nothing to answer.
std::expected<std::optional<Message>, MessageError> parse_message(std::string_view line);

// The line of a result or an error (no line feed).
std::string result_line(const nlohmann::json& id, const nlohmann::json& result);
std::string error_line(const nlohmann::json& id, int code, std::string_view message);
std::string notification_line(std::string_view method, const nlohmann::json& params);

// How long a client may leave the server's output unread before the session ends.
inline constexpr std::chrono::milliseconds kOutputStallLimit{30000};

enum class WriteOutcome : std::uint8_t { Written, Closed, Stalled };
// Writes the line and its line feed to a non-blocking descriptor, waiting for
// room as long as the reader keeps taking bytes: one that takes none for
// `stall_limit` stalls it, one that has gone closes it.
WriteOutcome write_line(int fd, std::string_view line, std::chrono::milliseconds stall_limit = kOutputStallLimit);

}  // namespace mcp
