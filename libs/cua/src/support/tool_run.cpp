#include "support/tool_run.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

extern char** environ;

namespace cua::support {
namespace {

class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_.data(), O_CLOEXEC) != 0) fds_ = {-1, -1};
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  [[nodiscard]] bool ok() const { return fds_[0] >= 0; }
  [[nodiscard]] int read_end() const { return fds_[0]; }
  [[nodiscard]] int write_end() const { return fds_[1]; }
  void close_read() { close_fd(fds_[0]); }
  void close_write() { close_fd(fds_[1]); }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  std::array<int, 2> fds_{-1, -1};
};

// Reads both pipes until the child has closed them.
void drain(Pipe& out, Pipe& err, std::string& out_text, std::string& err_text) {
  struct Source {
    Pipe* pipe;
    std::string* text;
  };
  std::array<Source, 2> sources{{{&out, &out_text}, {&err, &err_text}}};
  std::array<char, 4096> chunk{};
  for (;;) {
    std::array<pollfd, 2> polled{};
    nfds_t count = 0;
    std::array<Source*, 2> owner{};
    for (auto& s : sources) {
      if (s.pipe->read_end() < 0) continue;
      polled[count] = {s.pipe->read_end(), POLLIN, 0};
      owner[count++] = &s;
    }
    if (count == 0) return;
    if (::poll(polled.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (polled[i].revents == 0) continue;
      const ssize_t n = ::read(polled[i].fd, chunk.data(), chunk.size());
      if (n > 0) {
        owner[i]->text->append(chunk.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        owner[i]->pipe->close_read();
      }
    }
  }
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

std::expected<ToolOutcome, int> run_tool(const std::string& program, const std::vector<std::string>& args) {
  Pipe out, err;
  if (!out.ok() || !err.ok()) return std::unexpected(errno);

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write_end(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write_end(), 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(rc);

  out.close_write();
  err.close_write();
  ToolOutcome outcome;
  drain(out, err, outcome.standard_output, outcome.standard_error);
  const int status = wait_for(pid);
  outcome.succeeded = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return outcome;
}

}  // namespace cua::support
