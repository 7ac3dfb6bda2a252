// The MCP server as a child process, spoken to line by line on its standard
// input and output, for tests that must kill it in the middle of a call.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testlib {

class McpProcess {
 public:
  // `env` is the server's whole environment; its standard error goes to `stderr_path`.
  McpProcess(const std::map<std::string, std::string>& env, const std::string& stderr_path);
  ~McpProcess();  // kills it if it still runs
  McpProcess(const McpProcess&) = delete;
  McpProcess& operator=(const McpProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // The lifecycle's two opening messages; the initialize result.
  nlohmann::json initialize();
  // Sends a request; its id.
  int send(const std::string& method, const nlohmann::json& params);
  // The answer to request `id`, or a null json when none came in time.
  nlohmann::json answer(int id, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // tools/call, waiting for the result (null json when none came in time).
  nlohmann::json call_tool(const std::string& name, const nlohmann::json& arguments);
  // SIGKILL, then reaped.
  void kill();
  // Closes its input and waits for it to end; its exit code (-1 when it had to be killed).
  int finish(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  bool read_line(std::string& line, std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int next_id_ = 1;
  std::string buffered_;
};

}  // namespace testlib
