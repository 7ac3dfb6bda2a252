// brisq-cua-mcp: the MCP tool server through which an agent observes and
// operates applications, over standard input and output.
//
//   brisq-cua-mcp [--allow-elevated ID]... [--only ID]...
//
// Standard output carries protocol messages only; diagnostics go to standard
// error. The server ends with exit 0 when its input ends.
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

long read_stdin(char* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, capacity);
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

// The whole line and its line feed; false once the reader has gone.
bool write_line(std::string line) {
  line.push_back('\n');
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  mcp::Policy policy;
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
  while (const auto line = reader.next()) {
    if (auto answer = server.answer(*line); answer && !write_line(std::move(*answer))) break;
  }
  return 0;
}
