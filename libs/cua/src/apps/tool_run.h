// Runs a system tool as a child process and collects what it printed.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace cua::apps::detail {

struct ToolOutput {
  bool success = false;  // exited normally with status 0
  std::string out;
  std::string err;
};

// Standard input is the null device; the environment is inherited. Waits for
// the tool to exit. The error is the errno value when it cannot be started.
std::expected<ToolOutput, int> run_tool(const std::string& program, const std::vector<std::string>& args);

}  // namespace cua::apps::detail
