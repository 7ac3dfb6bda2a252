// The guardian as a host process runs it: its output read line by line as it
// comes, its standard input held as the parent lease.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../sim_desktop/sim_fixture.h"

// POSIX leaves the declaration of environ to the program. The Guardian constructor walks it up to
// its null end to build the child's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// A running guardian with pipes on its standard input and output. Killed and
// reaped when the test is done with it.
class Guardian {
 public:
  // Both pipes are close-on-exec, so the child keeps only the copies that dup2 puts on descriptors
  // 0 and 1. If it also inherited in[1], it would hold its own standard input open, and
  // close_stdin() would never show it an end of input.
  Guardian(const std::vector<std::string>& args, const std::string& sim_dir) {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> env_text;
    // An inherited BRISQ_CUA_SIM_DIR is left out before the test's own value is added, since with
    // the name present twice it would be up to the reader which one counts.
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("BRISQ_CUA_SIM_DIR=")) env_text.emplace_back(*e);
    }
    env_text.push_back("BRISQ_CUA_SIM_DIR=" + sim_dir);
    std::vector<std::string> argv_text{testlib::bin("brisq-cua-guardian")};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    std::vector<char*> envp;
    // The pointers refer into argv_text and env_text, so both lists must be complete by now.
    // Adding a string later could move the others and leave these pointers dangling.
    for (auto& a : argv_text) argv.push_back(a.data());
    for (auto& e : env_text) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    EXPECT_EQ(::posix_spawn(&pid_, argv_text[0].c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Guardian() {
    close_stdin();
    close_stdout();
    // Skipped once exit_status() has reaped the child: its pid may then belong to another process,
    // which must not be killed.
    if (!status_) {
      ::kill(pid_, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait is short; it is repeated only when a
      // signal interrupts it.
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  Guardian(const Guardian&) = delete;
  Guardian& operator=(const Guardian&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }

  // The next line, or nothing when none came within `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit) {
    // One fixed end for the whole call, so that a line arriving in small pieces cannot stretch the
    // limit.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The buffer is searched before the clock is read, so a line that has already arrived is
      // returned even when no time is left. Text behind the line feed stays for the next call.
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      // The remainder is cut to whole milliseconds, so 0.4 ms counts as expired. Leaving here also
      // keeps a negative time-out from poll, which would wait without end.
      if (left <= 0ms) return std::nullopt;
      pollfd fd{stdout_, POLLIN, 0};
      // A time-out and an interrupted poll both go back to the top, where the clock decides
      // whether to go on.
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[256];
      const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
      // End of output gives the same empty answer as a time-out. An unfinished line stays in the
      // buffer and is not returned.
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The wait status once it exited within `limit`.
  std::optional<int> exit_status(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // waitpid hands out the status only once, so it is kept in status_ and later calls answer from
    // there.
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      // The clock is checked after the first waitpid, so even a limit of zero notices a child that
      // has already exited.
      if (std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }

  void close_stdin() { close_fd(stdin_); }
  void close_stdout() { close_fd(stdout_); }

 private:
  // Resetting to -1 makes a second close do nothing. Tests close a pipe early and the destructor
  // then closes it again; without the reset that could hit a descriptor opened in between.
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  // Empty until exit_status() has reaped the child; the destructor takes an empty value to mean
  // that it still has to kill and reap.
  std::optional<int> status_;
};

// The line is given without its line feed, because Guardian::line() strips it. An unlocked desktop
// and pid 42 give {"lock":false,"pid":42,"protocol":1}.
std::string status_line(bool locked, pid_t pid) {
  return std::string("{\"lock\":") + (locked ? "true" : "false") + ",\"pid\":" + std::to_string(pid) +
         ",\"protocol\":1}";
}

// False also for a missing status and for death by a signal, so a guardian that did not exit in
// time fails the check.
bool exited_with(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

class GuardianRun : public simtest::SimDesktop {
 protected:
  void SetUp() override { load(simtest::base_scene()); }
};

TEST_F(GuardianRun, InformationalOptionsAnswerAndExit) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The last case gives three options at once: the build identity alone is printed, although the
  // version option comes first, and the lease option does not keep the program running.
  const std::vector<Case> cases = {
      {{"--version"}, "brisq-cua-guardian 0.1.0 protocol=1\n"},
      {{"--qa-build-identity"}, "production\n"},
      {{"--version", "--qa-build-identity", "--parent-lease"}, "production\n"},
  };
  for (const auto& c : cases) {
    const auto r = tool("brisq-cua-guardian", c.args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(GuardianRun, ReportsOnceThenOnlyChanges) {
  Guardian g({"--Version", "--version=1"}, dir());  // other spellings are ignored
  EXPECT_EQ(g.line(20s), status_line(false, g.pid()));
  EXPECT_EQ(g.line(700ms), std::nullopt);  // several samples, no change
  ASSERT_EQ(sim({"lock"}).exit_code, 0);
  EXPECT_EQ(g.line(20s), status_line(true, g.pid()));
  ASSERT_EQ(sim({"unlock"}).exit_code, 0);
  EXPECT_EQ(g.line(20s), status_line(false, g.pid()));
  // Without the lease option a closed standard input changes nothing.
  g.close_stdin();
  // An empty status means it was still running after 600 ms; the destructor then ends it.
  EXPECT_EQ(g.exit_status(600ms), std::nullopt);
}

TEST_F(GuardianRun, LeaseEndEndsTheGuardian) {
  Guardian g({"--parent-lease"}, dir());
  ASSERT_EQ(g.line(20s), status_line(false, g.pid()));
  g.close_stdin();
  EXPECT_TRUE(exited_with(g.exit_status(20s), 0));
}

TEST_F(GuardianRun, ClosedOutputEndsItQuietly) {
  Guardian g({}, dir());
  ASSERT_EQ(g.line(20s), status_line(false, g.pid()));
  // With the only read end closed, the guardian's next write fails with EPIPE, and SIGPIPE would
  // kill it if left at its default action. The lock change below is what makes it write, as it
  // reports only changes.
  g.close_stdout();
  ASSERT_EQ(sim({"lock"}).exit_code, 0);  // the next line has nowhere to go
  const auto status = g.exit_status(20s);
  ASSERT_TRUE(status);
  // Checked apart from the exit code, so that a failure shows whether a signal ended the process.
  EXPECT_FALSE(WIFSIGNALED(*status));
  EXPECT_TRUE(exited_with(status, 0));
}

}  // namespace
