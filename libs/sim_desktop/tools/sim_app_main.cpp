// Stands in for a running application: a real process with a pid. Prints the
// pid of the long-lived process and returns at once; that process ends when
// the state no longer lists it as running (or the state folder is gone).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "scene.h"

namespace {

bool still_listed(const std::string& state_file, pid_t self) {
  std::ifstream f(state_file, std::ios::binary);
  if (!f) return false;
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto scene = sim::parse_scene(text);
  // A state being rewritten is never half-read (it is replaced by rename);
  // an unreadable one still keeps us alive until it is fixed or removed.
  if (!scene) return true;
  return sim::find_app_by_pid(*scene, self) != nullptr;
}

// The state is written after its apps' processes start, so a missing file or
// entry is only final after a grace period; a removed state folder is final at once.
constexpr auto kGrace = std::chrono::seconds(5);

[[noreturn]] void live(const std::string& state_dir, const std::string& state_file) {
  const auto started = std::chrono::steady_clock::now();
  ::setsid();
  if (::chdir("/") != 0) ::_exit(1);
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (null > 2) ::close(null);
  }
  ::signal(SIGHUP, SIG_IGN);
  struct timespec last{};
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    struct stat st{};
    if (::stat(state_dir.c_str(), &st) != 0) ::_exit(0);
    const bool settled = std::chrono::steady_clock::now() - started > kGrace;
    if (::stat(state_file.c_str(), &st) != 0) {
      if (settled) ::_exit(0);
      continue;
    }
    if (settled && st.st_mtim.tv_sec == last.tv_sec && st.st_mtim.tv_nsec == last.tv_nsec) continue;
    if (!still_listed(state_file, ::getpid())) {
      if (settled) ::_exit(0);
      continue;
    }
    last = st.st_mtim;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: brisq-cua-sim-app STATE_DIR APP\n");
    return 2;
  }
  const std::string state_dir = argv[1];
  const std::string state_file = state_dir + "/state.json";
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child == 0) live(state_dir, state_file);
  std::printf("%d\n", static_cast<int>(child));
  return 0;
}
