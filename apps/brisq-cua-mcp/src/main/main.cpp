// brisq-cua-mcp: the MCP tool server through which an agent observes and
// operates applications, over standard input and output.
//
//   brisq-cua-mcp [--allow-elevated ID]... [--only ID]...
//
// Standard output carries protocol messages only; diagnostics go to standard
// error. The server ends with exit 0 when its input ends, and with exit 1 when
// the client leaves its output unread for 30 s.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

// Input waits for the client as long as it likes (a terminal shares its
// non-blocking flag with the output).
long read_stdin(char* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, capacity);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd input{STDIN_FILENO, POLLIN, 0};
      (void)::poll(&input, 1, -1);
    } else if (errno != EINTR) {
      return -1;
    }
  }
}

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
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--version") {
      std::printf("%s %s\n", mcp::kServerName.data(), mcp::kServerVersion.data());
      return 0;
    }
    const bool takes_id = args[i] == "--allow-elevated" || args[i] == "--only";
    if (!takes_id || i + 1 == args.size() || args[i + 1].empty()) return usage();
    auto& list = args[i] == "--only" ? policy.only : policy.allow_elevated;
    list.push_back(args[i + 1]);
    ++i;
  }
  // A client that hangs up ends the loop through a failed write, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  if (const auto installed = desktop_choice::install_chosen_backend(); !installed) {
    std::fprintf(stderr, "brisq-cua-mcp: desktop unavailable: %s\n", installed.error().c_str());
    return 1;
  }
  // A paste of an earlier server killed before it put the clipboard back.
  cua::recover_clipboard_at_start("brisq-cua-mcp");
  mcp::Server server(std::move(policy), kMaxImageLong, desktop_choice::reconnect_if_lost);
  mcp::LineReader reader(read_stdin);
  const NonBlockingOutput output;
  while (const auto line = reader.next()) {
    auto answer = server.answer(*line);
    if (!answer) continue;
    const auto written = mcp::write_line(STDOUT_FILENO, *answer);
    if (written == mcp::WriteOutcome::Closed) break;
    if (written == mcp::WriteOutcome::Stalled) {
      std::fprintf(stderr, "brisq-cua-mcp: the client read none of the output for %lld s; ending the session\n",
                   static_cast<long long>(mcp::kOutputStallLimit.count() / 1000));
      return 1;
    }
  }
  return 0;
}
