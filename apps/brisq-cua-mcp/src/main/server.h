// The MCP server: the lifecycle (initialize, ping), tools/list and tools/call
// over one in-process session kept for the server's whole life, so capture
// streams, trackers and element indexes carry over from call to call. Tool
// calls run on workers while requests keep being read: a ping or a list is
// answered meanwhile, calls naming one application run in order while calls
// for others run beside them (each holds the desktop, and lets go of it
// while it waits for a launch or a reaction), and a cancelled call stops
// waiting and answers nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <thread>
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

// Writes one line to the client; false once the client is gone or reads nothing.
using Send = std::function<bool(const std::string& line)>;

// How long the end of input waits for the calls still running or queued.
inline constexpr std::chrono::milliseconds kShutdownWait{10000};

class Server {
 public:
  // The policy's lists come from --allow-elevated and --only.
  Server(cua::apps::UsePolicy policy, std::uint32_t max_image_long, Send send, Reconnect reconnect = {});
  ~Server();  // finishes with no wait
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // One line of input: answered at once, or a tool call queued for the worker.
  void take(const LineReader::Line& line);
  // The end of input: the calls still to run are waited for up to `wait`, then cancelled.
  void finish(std::chrono::milliseconds wait);

 private:
  struct QueuedCall {
    Message message;
    std::string app;  // as the call names it: calls naming the same one run in order
    std::shared_ptr<std::atomic<bool>> cancelled;
  };

  void start_session();
  std::optional<std::string> dispatch(const Message& message);
  void send(const std::optional<std::string>& line);
  void cancel(const nlohmann::json& params);
  void work();
  // The first queued call whose application no running call names.
  std::deque<QueuedCall>::iterator next_ready();
  void answer_call(const QueuedCall& call);
  void send_progress(const std::string& what);

  // Of the worker's own call: the call, its hold on the desktop, its progress token and count.
  static thread_local const QueuedCall* current_call;
  static thread_local std::unique_lock<std::mutex>* held_desktop;
  static thread_local std::optional<nlohmann::json> progress_token;
  static thread_local int progress_count;
  std::expected<void, std::string> reconnect_if_lost();
  nlohmann::json initialize(const nlohmann::json& params);
  std::expected<nlohmann::json, MessageError> call_tool(const Message& message);
  nlohmann::json run(const ToolCall& call);
  std::expected<cua::AppInfo, std::string> permitted_app(const std::string& identifier);

  cua::apps::UsePolicy policy_;
  std::uint32_t max_image_long_;
  Reconnect reconnect_;
  Send send_;
  std::optional<cua::LocalAppSession> session_;  // the worker's, once it runs
  RepeatedNotices notices_;
  std::atomic<bool> initialized_ = false;

  std::mutex desktop_;  // held by a call, but while it waits
  bool renew_session_ = false;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<QueuedCall> queue_;
  std::vector<QueuedCall> running_;
  bool closing_ = false;
  std::vector<std::thread> workers_;
};

// Calls for this many applications run at once.
inline constexpr std::size_t kCallWorkers = 4;

}  // namespace mcp
