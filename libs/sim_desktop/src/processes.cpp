/*
 * Starts and stops the processes that stand in for running applications. Starting spawns a
 * launcher with its standard output on a pipe, reads the long-lived process's pid from there and
 * then reaps the launcher, so the caller gets the printed pid and not that of the direct child.
 * Stopping checks the command line behind a pid before sending a signal.
 */
#include "processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <cstring>
#include <filesystem>
#include <vector>

extern char** environ;

namespace sim {

std::string bin_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

namespace {

// Reads the pid line the launcher prints, for at most two seconds.
std::expected<pid_t, std::string> read_pid_line(int fd) {
  std::string text;
  char buf[64];
  // Twenty quiet polls of 100 ms use up the limit; interrupted polls and partial reads do not
  // count towards it.
  for (int waited = 0; waited < 2000 && text.find('\n') == std::string::npos;) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      waited += 100;
      continue;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // Empty or non-numeric text makes stol throw, which ends in the same error as a pid of zero or
  // below.
  try {
    const long pid = std::stol(text);
    if (pid > 0) return static_cast<pid_t>(pid);
  } catch (const std::exception&) {
  }
  return std::unexpected(std::string("application process did not start"));
}

}  // namespace

std::expected<pid_t, std::string> start_placeholder(const std::string& state_dir,
                                                    const std::string& app_name) {
  const std::string program = bin_dir() + "/brisq-cua-sim-app";
  int out[2];
  // Close-on-exec keeps both pipe ends out of the new program; only the copy made as descriptor 1
  // survives there.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The long-lived process must not hold its starter's standard error open.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args{program, state_dir, app_name};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t launcher = 0;
  const int rc = ::posix_spawn(&launcher, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    ::close(out[0]);
    return std::unexpected("cannot start " + program + ": " + std::strerror(rc));
  }
  auto pid = read_pid_line(out[0]);
  ::close(out[0]);
  // Without the kill, the wait below could hang on a launcher that never finishes.
  if (!pid) ::kill(launcher, SIGKILL);
  // The launcher exits as soon as it has forked the long-lived process.
  while (::waitpid(launcher, nullptr, 0) < 0 && errno == EINTR) {
  }
  return pid;
}

namespace {
// Only our own stand-ins are signalled, never a process that reused the pid.
bool is_placeholder(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), "rb");
  if (f == nullptr) return false;
  char buf[4096];
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // Arguments in cmdline are separated by zero bytes, so the view ends after the program path that
  // start_placeholder passed as first argument.
  return std::string_view(buf).ends_with("/brisq-cua-sim-app");
}
}  // namespace

void stop_placeholder(pid_t pid) {
  if (pid > 0 && is_placeholder(pid)) ::kill(pid, SIGTERM);
}

}  // namespace sim
