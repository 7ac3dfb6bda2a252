// The MCP server: the lifecycle (initialize, ping), tools/list and tools/call
// over one in-process session kept for the server's whole life, so capture
// streams, trackers and element indexes carry over from call to call.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cua/apps.h"
#include "answers.h"
#include "cua/local_session.h"
#include "messages.h"
#include "tools.h"

namespace mcp {

inline constexpr std::string_view kServerName = "brisq-cua-mcp";
inline constexpr std::string_view kServerVersion = "0.1.0";
// Newest first: an unknown requested version is answered with the first.
inline constexpr std::array<std::string_view, 2> kProtocolVersions = {"2025-11-25", "2025-06-18"};

// Before each tool call: connects to the desktop again when its connection was
// lost; true when it did (the observations of the old connection are then
// void), an error when the desktop still cannot be reached.
using Reconnect = std::function<std::expected<bool, std::string>()>;

class Server {
 public:
  // The policy's lists come from --allow-elevated and --only.
  Server(cua::apps::UsePolicy policy, std::uint32_t max_image_long, Reconnect reconnect = {});

  // The answer to one line of input; nothing for notifications and responses.
  std::optional<std::string> answer(const LineReader::Line& line);

 private:
  void start_session();
  std::optional<std::string> dispatch(const Message& message);
  nlohmann::json initialize(const nlohmann::json& params);
  std::expected<nlohmann::json, MessageError> call_tool(const Message& message);
  nlohmann::json run(const ToolCall& call);
  std::expected<cua::AppInfo, std::string> permitted_app(const std::string& identifier);

  cua::apps::UsePolicy policy_;
  std::uint32_t max_image_long_;
  Reconnect reconnect_;
  std::optional<cua::LocalAppSession> session_;
  RepeatedNotices notices_;
  bool initialized_ = false;
};

}  // namespace mcp
