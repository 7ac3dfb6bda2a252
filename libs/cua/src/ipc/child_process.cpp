/*
 * Starts a helper process and follows it until its exit status has been collected. The state
 * decides what may touch the pid: while it is Running, has_exited polls, kill_now signals and reap
 * blocks; once it is Exited or Released, these calls leave the pid alone. Moving hands the pid
 * over, so a single object acts on it.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "cua/ipc.h"

namespace cua::ipc {

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), state_(other.state_), status_(other.status_) {
  other.state_ = State::Released;
}

// The child held so far is neither killed nor reaped here, so stop it before assigning, as
// OwnedService::operator= does.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    pid_ = other.pid_;
    state_ = other.state_;
    status_ = other.status_;
    other.state_ = State::Released;
  }
  return *this;
}

// Collecting the status also reaps the child, hence the change of state together with it. A failed
// check is returned as an error and leaves the state at Running. Released also answers true.
SessionResult<bool> ChildProcess::has_exited() {
  if (state_ != State::Running) return true;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done < 0) {
    return std::unexpected(SessionError::service("check Computer Use helper: " + system_error_text(errno)));
  }
  if (done == 0) return false;
  status_ = status;
  state_ = State::Exited;
  return true;
}

void ChildProcess::kill_now() {
  // Only a child that has not been reaped: its pid cannot have been reused yet.
  if (state_ == State::Running) ::kill(pid_, SIGKILL);
}

// Blocks for as long as the child lives; stop_service_now therefore calls kill_now first.
void ChildProcess::reap() {
  if (state_ != State::Running) return;
  int status = 0;
  pid_t done = -1;
  do {
    done = ::waitpid(pid_, &status, 0);
  } while (done < 0 && errno == EINTR);
  status_ = status;
  state_ = State::Exited;
}

// The child sees exactly the given environment, with nothing inherited. When present, what stands
// in for the program path in the error text.
SessionResult<ChildProcess> spawn_child(const std::filesystem::path& program,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& environment,
                                        std::optional<std::string_view> what) {
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Copied because posix_spawn takes pointers to non-const characters, which the const argument
  // cannot supply.
  std::vector<std::string> env_text(environment);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Whatever else the client holds open, even without close-on-exec, stays out of the helper.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so rc is reported and not errno.
  if (rc != 0) {
    return std::unexpected(
        SessionError::service("launch " + std::string(what.value_or(program.native())) + ": " +
                              system_error_text(rc)));
  }
  return ChildProcess(pid);
}

}  // namespace cua::ipc
