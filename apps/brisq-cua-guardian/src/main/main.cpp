// brisq-cua-guardian: reports the console lock state as one JSON line per
// change on standard output; with --parent-lease it ends when its standard
// input closes.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "cua/apps.h"
#include "cua/json.h"
#include "desktop_choice/desktop_choice.h"

namespace {

constexpr std::string_view kIdentityOption = "--qa-build-identity";
constexpr std::string_view kVersionOption = "--version";
constexpr std::string_view kLeaseOption = "--parent-lease";
constexpr std::string_view kIdentityLine = "production\n";
constexpr std::string_view kVersionLine = "brisq-cua-guardian 0.1.0 protocol=1\n";
constexpr std::uint32_t kProtocol = 1;
constexpr long kSampleIntervalNs = 200'000'000;
constexpr std::size_t kLeaseBufferBytes = 256;

bool has_option(const std::vector<std::string_view>& args, std::string_view option) {
  for (const auto a : args) {
    if (a == option) return true;
  }
  return false;
}

// The whole text, or false when standard output is gone.
bool write_out(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string status_line(bool locked) {
  std::string line;
  cua::json::Writer w(line);
  w.begin_object();
  w.key("lock");
  w.boolean(locked);
  w.key("pid");
  w.uint(static_cast<std::uint64_t>(::getpid()));
  w.key("protocol");
  w.uint(kProtocol);
  w.end_object();
  line += '\n';
  return line;
}

// Sleeps the whole interval even when signals interrupt it.
void sleep_interval() {
  timespec left{0, kSampleIntervalNs};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Ends the process when the host's end of standard input closes.
[[noreturn]] void watch_lease() {
  std::array<char, kLeaseBufferBytes> buffer{};
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n > 0) continue;
    if (n == 0) ::_exit(0);
    if (errno == EINTR) continue;
    ::_exit(1);
  }
}

int monitor() {
  std::optional<bool> previous;
  for (;;) {
    const bool locked = cua::apps::session_is_locked();
    if (previous != locked) {
      if (!write_out(status_line(locked))) return 0;
      previous = locked;
    }
    sleep_interval();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv, argv + argc);
  if (has_option(args, kIdentityOption)) {
    (void)write_out(kIdentityLine);
    return 0;
  }
  if (has_option(args, kVersionOption)) {
    (void)write_out(kVersionLine);
    return 0;
  }
  // A reader that went away must end the loop through the failed write, not by signal.
  std::signal(SIGPIPE, SIG_IGN);
  // The console session of the desktop the user chose (brisq-cua-desktop).
  (void)desktop_choice::install_chosen_backend();
  if (has_option(args, kLeaseOption)) {
    try {
      std::thread(watch_lease).detach();
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "brisq-cua-guardian: cannot watch the parent lease: %s\n", e.what());
      return 1;
    }
  }
  return monitor();
}
