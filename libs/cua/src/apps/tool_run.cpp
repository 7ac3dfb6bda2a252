/*
 * Spawns a program with its standard output and standard error going to separate pipes, gathers
 * both and then collects the exit status. The order in run_tool matters: spawn, close the parent's
 * write ends, drain, wait. Waiting before draining could hang, because a child that fills a pipe
 * blocks until someone reads. Pipe owns the descriptors, so early returns release them too.
 */
#include "apps/tool_run.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

extern char** environ;

namespace cua::apps::detail {
namespace {

// A closed end is marked -1, which lets run_tool close the write ends early without the destructor
// closing the same number twice. Both ends are close-on-exec; the child keeps just the copies made
// by dup2.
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
  [[nodiscard]] bool valid() const { return fds_[0] >= 0; }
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

// Reads both pipes until the tool has closed them.
void drain(Pipe& out_pipe, std::string& out, Pipe& err_pipe, std::string& err) {
  // Both pipes are polled together, since reading one to its end first would stall if the child
  // filled the other.
  std::array<pollfd, 2> fds{{{out_pipe.read_end(), POLLIN, 0}, {err_pipe.read_end(), POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&out, &err};
  std::array<char, 4096> buffer{};
  int open = 2;
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Tests for any event, not POLLIN alone: a hang-up can arrive by itself, and the read is
      // what reports the end of file.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll ignores negative descriptors. This drops the local entry only; Pipe still closes
        // the real one.
        fds[i].fd = -1;
        --open;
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

std::expected<ToolOutput, int> run_tool(const std::string& program, const std::vector<std::string>& args) {
  Pipe out_pipe;
  Pipe err_pipe;
  if (!out_pipe.valid() || !err_pipe.valid()) return std::unexpected(errno);

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken once argv_text is complete, as further growth could move the strings.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe.write_end(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe.write_end(), 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(rc);

  // While the parent holds a write end, the pipes cannot reach end of file and drain would not
  // return.
  out_pipe.close_write();
  err_pipe.close_write();
  ToolOutput result;
  drain(out_pipe, result.out, err_pipe, result.err);
  const int status = wait_for(pid);
  // A failed wait gives -1 and counts as no success. A tool that exits with 3 still yields a value
  // with its output, not an error.
  result.success = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

}  // namespace cua::apps::detail
