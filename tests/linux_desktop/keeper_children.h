// The clipboard keepers this test process started (a backend that ends while it
// owns the selection hands it to one), found by parent pid and stopped by pid.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace desktop_test {

inline std::vector<pid_t> keeper_children() {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    pid_t pid = 0, parent = 0;
    std::string name;
    char state = 0;
    if (!(stat >> pid >> name >> state >> parent) || parent != ::getpid()) continue;
    if (name.starts_with("(brisq-cua-clip")) found.push_back(pid);
  }
  return found;
}

// Stops and reaps the keepers still listed when it ends.
struct KeeperReaper {
  std::vector<pid_t> pids;
  ~KeeperReaper() {
    for (const pid_t pid : pids) {
      if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }
};

// Run after the display is gone: every keeper of this process is stopped.
inline void stop_keepers() { const KeeperReaper reaper{keeper_children()}; }

}  // namespace desktop_test
