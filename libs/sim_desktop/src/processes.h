// The stand-in processes of running applications: real pids for the
// kill(pid, 0) probe. Each one ends by itself once the state no longer lists
// it (or the state folder is gone).
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

namespace sim {

// Folder of the running executable (all programs of the project share it).
std::string bin_dir();

std::expected<pid_t, std::string> start_placeholder(const std::string& state_dir,
                                                    const std::string& app_name);
void stop_placeholder(pid_t pid);

}  // namespace sim
