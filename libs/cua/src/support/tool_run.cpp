/*
 * Runs a program under one deadline that covers both reading its output and waiting for its exit.
 * The child is spawned with its output and error streams on two pipes, which are read together so
 * that neither can fill up and stall it. Once both pipes reach end of file, the exit status is
 * polled for. If either stage passes the deadline, the whole process group is killed and the child
 * reaped.
 */
#include "support/tool_run.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <optional>

extern char** environ;

namespace cua::support {
namespace {

class Pipe {
 public:
  Pipe() {
    // Close-on-exec keeps a child spawned elsewhere in the process from inheriting a write end,
    // which would hold back end of file here.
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
    // Marking the descriptor closed makes a second close harmless, so the destructor can follow an
    // explicit close.
    fd = -1;
  }
  std::array<int, 2> fds_{-1, -1};
};

// Reads both pipes until the child has closed them; false when the deadline came first.
bool drain(Pipe& out, Pipe& err, std::string& out_text, std::string& err_text,
           std::chrono::steady_clock::time_point deadline) {
  struct Source {
    Pipe* pipe;
    std::string* text;
  };
  std::array<Source, 2> sources{{{&out, &out_text}, {&err, &err_text}}};
  std::array<char, 4096> chunk{};
  for (;;) {
    std::array<pollfd, 2> polled{};
    nfds_t count = 0;
    // Maps each poll slot back to its pipe, since closed pipes are skipped. Once standard output
    // has ended, slot 0 belongs to standard error.
    std::array<Source*, 2> owner{};
    for (auto& s : sources) {
      if (s.pipe->read_end() < 0) continue;
      polled[count] = {s.pipe->read_end(), POLLIN, 0};
      owner[count++] = &s;
    }
    if (count == 0) return true;
    // Rounding up turns a remaining 0.4 ms into 1 ms; rounding down would give 0 and report the
    // deadline early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (::poll(polled.data(), count, static_cast<int>(std::min<long long>(left.count(), 60'000))) < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    for (nfds_t i = 0; i < count; ++i) {
      // A hang-up without data also sets revents; the read then returns 0 and the pipe is closed.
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

// The exit status once the tool exits before the deadline; empty when it is still running then.
std::optional<int> wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    // A failed wait gives -1 rather than an empty result, so the caller sees a failed run and not
    // a timeout.
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    ::usleep(2000);
  }
}

}  // namespace

std::expected<ToolOutcome, int> run_tool(const std::string& program, const std::vector<std::string>& args,
                                         std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Pipe out, err;
  if (!out.ok() || !err.ok()) return std::unexpected(errno);

  // argv points into these strings, so the vector must stay unchanged until the spawn has
  // returned.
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
  // This must come after the dup2 actions, because it closes the original pipe descriptors in the
  // child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A group of its own, so whatever the tool started ends with it at the time limit.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) return std::unexpected(rc);

  // While the parent holds a write end, the reads would never see end of file.
  out.close_write();
  err.close_write();
  ToolOutcome outcome;
  std::optional<int> status;
  if (drain(out, err, outcome.standard_output, outcome.standard_error, deadline)) status = wait_until(pid, deadline);
  // The child has not been reaped on this path, so its pid still names the group to kill.
  if (!status) {
    ::kill(-pid, SIGKILL);
    wait_for(pid);
    outcome.timed_out = true;
    outcome.standard_error = std::filesystem::path(program).filename().string() + " did not finish within " +
                             std::to_string(limit.count()) + " s";
    return outcome;
  }
  // A status of -1 means that waiting failed, and it must be ruled out before the macros decode
  // it.
  outcome.succeeded = *status >= 0 && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  return outcome;
}

}  // namespace cua::support
