// Runs a system tool (open, mdls, screencapture) as a child process started
// directly, no shell, and collects what it printed.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace cua::support {

struct ToolOutcome {
  bool succeeded = false;  // exited normally with status 0
  std::string standard_output;
  std::string standard_error;
};

// Starts `program` with exactly `args`, the process's environment, standard
// input on the null device and no other inherited descriptor; waits for it to
// exit. The error is the errno value when it could not be started.
std::expected<ToolOutcome, int> run_tool(const std::string& program, const std::vector<std::string>& args);

}  // namespace cua::support
