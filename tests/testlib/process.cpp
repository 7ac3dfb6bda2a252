/*
 * Runs a program to its end with all three standard streams on pipes, feeding input and collecting
 * both outputs in one poll loop so that neither process stalls on a full pipe. The result carries
 * the output, the exit code or signal, and whether time ran out. The other helpers build on this
 * or stand beside it: paths of built programs, a run against a state folder, a list of live
 * children, and a folder that lasts as long as its object.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace testlib {
namespace {

// Splits at the first '=' only, so "A=b=c" gives A the value "b=c".
std::map<std::string, std::string> current_env() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

RunResult run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options) {
  // A given environment replaces the inherited one entirely. Additions come next and removals
  // last, so a name in both ends up absent.
  auto env = options.env ? *options.env : current_env();
  for (const auto& [k, v] : options.extra_env) env[k] = v;
  for (const auto& k : options.unset_env) env.erase(k);
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // These pointers reach into the strings' own storage, so the string vector must be complete
  // before they are taken and must outlive the spawn.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // The child sees argv0 as its name, but the file executed is still `program`, which posix_spawn
  // does not look up in PATH.
  std::vector<std::string> argv_strings{options.argv0.value_or(program)};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here: while we held a write end ourselves, reading the outputs
  // would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("spawn " + program + ": " + std::strerror(rc));
  }

  RunResult result;
  result.pid = pid;
  // Poll reports room for some bytes, not for the whole input. A blocking write could wait on a
  // child that is itself waiting for us to read its output.
  set_nonblocking(in[1]);
  std::size_t written = 0;
  int in_fd = in[1];
  if (options.stdin_data.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int open_outputs = 2;
  // Ends when both outputs are closed, not when the child exits, so a descendant that inherited
  // them keeps the loop going until the deadline.
  while (open_outputs > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    // A closed output is -1 here, which poll ignores. The input stands last so that a count of 2
    // leaves it out.
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    const int n = poll(fds, in_fd >= 0 ? 3 : 2, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up counts as readable: leftover data is still read, and the read that returns 0
      // closes the stream.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[65536];
      const ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        close(fds[i].fd);
        (i == 0 ? out[0] : err[0]) = -1;
        --open_outputs;
      }
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t put = write(in_fd, options.stdin_data.data() + written,
                                options.stdin_data.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      // Any other write error counts the rest as written, so the input is closed below and the
      // outputs are still collected.
      if (put < 0 && errno != EAGAIN && errno != EINTR) written = options.stdin_data.size();
      if (written == options.stdin_data.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  if (out[0] >= 0) close(out[0]);
  if (err[0] >= 0) close(err[0]);
  int status = 0;
  // A child killed at the deadline is reaped here too, and normally reports SIGKILL as its signal.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

std::string bin(const std::string& name) { return std::string(CUA_BIN_DIR) + "/" + name; }

RunResult run_sim(const std::string& state_dir, const std::vector<std::string>& args) {
  RunOptions options;
  options.extra_env["BRISQ_CUA_SIM_DIR"] = state_dir;
  options.timeout = std::chrono::milliseconds(20000);
  return run(bin("brisq-cua-sim"), args, options);
}

// Direct children only, zombies left out. A process that vanishes during the scan yields an empty
// line and is skipped.
std::vector<int> children_of(int pid) {
  std::vector<int> kids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The name in parentheses may itself hold spaces and parentheses, so fields are counted from
    // the last one: "12 (a) b) S 7" gives state S and parent 7.
    const auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2 && ppid == pid &&
        state != 'Z') {
      kids.push_back(std::stoi(name));
    }
  }
  return kids;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "cua-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so the path is taken only afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code the removal reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace testlib
