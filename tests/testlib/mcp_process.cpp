/*
 * Starts a server with its standard input and output on pipes and exchanges JSON-RPC messages with
 * it, one JSON document per line. A request takes the next id and is written as one line; its
 * answer is found by reading lines until one carries that id. Bytes read past a line feed wait in
 * a buffer for the next read. The process id and both descriptors use -1 for absent, which lets
 * the ways of ending the process follow one another.
 */
#include "mcp_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <thread>

#include "process.h"

namespace testlib {
namespace {

// A pipe may take only part of a long message, so the loop drops what was accepted and offers the
// rest.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

McpProcess::McpProcess(const std::map<std::string, std::string>& env, const std::string& stderr_path) {
  std::array<int, 2> in{-1, -1}, out{-1, -1};
  // Close-on-exec keeps our ends out of the child, while the dup2 copies on 0 and 1 survive. A
  // child holding the write end of its own input would never see it end when finish() closes ours.
  if (::pipe2(in.data(), O_CLOEXEC) != 0 || ::pipe2(out.data(), O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  const std::string program = bin("brisq-cua-mcp");
  std::vector<std::string> entries;
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::array<char*, 2> argv{const_cast<char*>(program.c_str()), nullptr};
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

McpProcess::~McpProcess() {
  kill();
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

nlohmann::json McpProcess::initialize() {
  const int id = send("initialize", {{"protocolVersion", "2025-11-25"},
                                     {"capabilities", nlohmann::json::object()},
                                     {"clientInfo", {{"name", "brisq-cua-tests"}, {"version", "1"}}}});
  auto result = answer(id);
  const std::string note = nlohmann::json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump() + "\n";
  write_all(in_, note);
  return result;
}

int McpProcess::send(const std::string& method, const nlohmann::json& params) {
  const int id = next_id_++;
  const nlohmann::json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  write_all(in_, message.dump() + "\n");
  return id;
}

// Lines read on the way to `id` are dropped: waiting for 3 loses an answer to 2 that arrives
// first. A reply without "result" comes back whole, so its error can be inspected.
nlohmann::json McpProcess::answer(int id, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (std::string line; read_line(line, deadline);) {
    auto message = nlohmann::json::parse(line, nullptr, false);
    if (message.is_object() && message.value("id", -1) == id) {
      return message.contains("result") ? message["result"] : message;
    }
  }
  return nullptr;
}

nlohmann::json McpProcess::call_tool(const std::string& name, const nlohmann::json& arguments) {
  return answer(send("tools/call", {{"name", name}, {"arguments", arguments}}));
}

bool McpProcess::read_line(std::string& line, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The buffer is searched before the clock, so a line already received is returned even past
    // the deadline. From "a\nb" the caller gets "a", and "b" stays for later.
    if (const auto end = buffered_.find('\n'); end != std::string::npos) {
      line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (out_ < 0 || left.count() <= 0) return false;
    pollfd fd{out_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

void McpProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Once reaped, the number may be reused by the system, so it must not be signalled again.
  pid_ = -1;
}

// Also -1 when a signal ended the process or it was already reaped. The limit counts 10 ms sleeps,
// so 30 seconds means 3000 checks.
int McpProcess::finish(std::chrono::milliseconds limit) {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
  for (int waited_ms = 0; pid_ > 0 && waited_ms < limit.count(); waited_ms += 10) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill();
  return -1;
}

}  // namespace testlib
