// Runs a program the way a person or a host process would, and collects what
// it printed. Every run is bounded: a program still running at the time limit
// is killed, and the result says so.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testlib {

struct RunOptions {
  // Full environment for the child; nullopt inherits the test's own.
  std::optional<std::map<std::string, std::string>> env;
  // Variables added to (or replacing in) the inherited environment.
  std::map<std::string, std::string> extra_env;
  // Variables removed from the inherited environment.
  std::vector<std::string> unset_env;
  std::string stdin_data;
  std::chrono::milliseconds timeout{30000};
  // Argument 0 as the program sees it; the program path when unset.
  std::optional<std::string> argv0;
};

struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  bool timed_out = false;
  int pid = 0;  // the program's process id, for checks on what it left behind
  std::string out;
  std::string err;
};

RunResult run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options = {});

// Path of a program built into the project's bin folder.
std::string bin(const std::string& name);

// brisq-cua-sim on the simulated desktop whose state folder is `state_dir`.
RunResult run_sim(const std::string& state_dir, const std::vector<std::string>& args);

// Pids of the live child processes of `pid` (from /proc).
std::vector<int> children_of(int pid);

// A fresh private folder under the test temp dir, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace testlib
