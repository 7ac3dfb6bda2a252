// Runs a system tool (open, mdls, screencapture) as a child process started
// directly, no shell, and collects what it printed.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace cua::support {

struct ToolOutcome {
  bool succeeded = false;  // exited normally with status 0
  bool timed_out = false;  // ended by us at the time limit; standard_error then says so
  std::string standard_output;
  std::string standard_error;
};

// Starts `program` with exactly `args`, the process's environment, standard
// input on the null device and no other inherited descriptor, in a process
// group of its own; waits for it to exit. A tool still running (or still
// holding its output open) at `limit` has its whole process group killed and
// counts as failed with "<tool> did not finish within N s". The error is the
// errno value when it could not be started.
std::expected<ToolOutcome, int> run_tool(const std::string& program, const std::vector<std::string>& args,
                                         std::chrono::seconds limit);

}  // namespace cua::support
