// brisq-cua-mcp: the MCP tool server through which an agent observes and
// operates applications, over standard input and output.
//
//   brisq-cua-mcp [--allow-elevated ID]... [--only ID]...
//
// Standard output carries protocol messages only; diagnostics go to standard
// error. The server ends with exit 0 when its input ends (after the calls
// still running, for at most 10 s), and with exit 1 when the client leaves its
// output unread for 30 s.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "cua/clipboard_journal.h"
#include "desktop_choice/desktop_choice.h"
#include "server.h"

namespace {

// The longest side of the model image, as the client asks of its service.
constexpr std::uint32_t kMaxImageLong = 1280;

int usage() {
  std::fprintf(stderr, "usage: brisq-cua-mcp [--allow-elevated ID]... [--only ID]...\n");
  return 2;
}

// The client's end of the session: lines written one at a time (answers come
// from the reading thread and the call worker), and a failed write (a client
// gone, or one that reads nothing) wakes the input's wait so the session ends.
class Output {
 public:
  Output() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }
  ~Output() {
    for (const int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  bool write(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (outcome_ != mcp::WriteOutcome::Written) return false;
    outcome_ = mcp::write_line(STDOUT_FILENO, line);
    if (outcome_ == mcp::WriteOutcome::Written) return true;
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    return false;
  }
  mcp::WriteOutcome outcome() {
    std::lock_guard lock(mutex_);
    return outcome_;
  }

  // Input waits for the client as long as it likes (a terminal shares its
  // non-blocking flag with the output), until the output fails.
  long read_input(char* buffer, std::size_t capacity) {
    for (;;) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, wake_[0] >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return -1;
      if (fds[1].revents != 0) return -1;
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::read(STDIN_FILENO, buffer, capacity);
      if (n >= 0) return static_cast<long>(n);
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
  }

 private:
  std::mutex mutex_;
  mcp::WriteOutcome outcome_ = mcp::WriteOutcome::Written;
  int wake_[2] = {-1, -1};
};

// Standard output made non-blocking for the server's life, so that a client
// that stops reading cannot hold a write for ever; its flags come back at the end
// (a terminal shares them with the shell).
class NonBlockingOutput {
 public:
  NonBlockingOutput() : flags_(::fcntl(STDOUT_FILENO, F_GETFL)) {
    if (flags_ >= 0) ::fcntl(STDOUT_FILENO, F_SETFL, flags_ | O_NONBLOCK);
  }
  ~NonBlockingOutput() {
    if (flags_ >= 0) ::fcntl(STDOUT_FILENO, F_SETFL, flags_);
  }
  NonBlockingOutput(const NonBlockingOutput&) = delete;
  NonBlockingOutput& operator=(const NonBlockingOutput&) = delete;

 private:
  int flags_;
};

}  // namespace

int main(int argc, char** argv) {
  cua::apps::UsePolicy policy;
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Each option takes an id after it.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (args[i] == "--version") {
      std::printf("%s %s\n", mcp::kServerName.data(), mcp::kServerVersion.data());
      return 0;
    }
    const bool takes_id = args[i] == "--allow-elevated" || args[i] == "--only";
    if (!takes_id || i + 1 == args.size() || args[i + 1].empty()) return usage();
    auto& list = args[i] == "--only" ? policy.only : policy.allow_elevated;
    list.push_back(args[i + 1]);
  }
  // A client that hangs up ends the loop through a failed write, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  if (const auto installed = desktop_choice::install_chosen_backend(); !installed) {
    std::fprintf(stderr, "brisq-cua-mcp: desktop unavailable: %s\n", installed.error().c_str());
    return 1;
  }
  // A paste of an earlier server killed before it put the clipboard back.
  cua::recover_clipboard_at_start("brisq-cua-mcp");
  const NonBlockingOutput non_blocking;
  Output output;
  mcp::Server server(
      std::move(policy), kMaxImageLong, [&output](const std::string& line) { return output.write(line); },
      desktop_choice::reconnect_if_lost);
  mcp::LineReader reader([&output](char* buffer, std::size_t capacity) { return output.read_input(buffer, capacity); });
  while (const auto line = reader.next()) server.take(*line);
  // A client that has gone hears no more answers: nothing is waited for then.
  server.finish(output.outcome() == mcp::WriteOutcome::Written ? mcp::kShutdownWait : std::chrono::milliseconds(0));
  if (output.outcome() == mcp::WriteOutcome::Stalled) {
    std::fprintf(stderr, "brisq-cua-mcp: the client read none of the output for %lld s; ending the session\n",
                 static_cast<long long>(mcp::kOutputStallLimit.count() / 1000));
    return 1;
  }
  return 0;
}
