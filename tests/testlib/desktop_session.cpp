#include "desktop_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace testlib {
namespace {

// What a starting server or bus prints on the descriptor it was given, up to
// the first line feed; empty when nothing comes within the limit.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return {};
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text.substr(0, text.find('\n'));
}

// Live descendants of `pid`, deepest last (from /proc).
void descendants(int pid, std::vector<int>& out) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (int child = 0; in >> child;) {
      out.push_back(child);
      descendants(child, out);
    }
  }
}

// How the project's programs run as the user of `home`: HOME, PATH and LANG only.
RunOptions as_user_of(const std::string& home, std::chrono::milliseconds timeout) {
  RunOptions o;
  o.env = std::map<std::string, std::string>{{"HOME", home}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
  o.timeout = timeout;
  return o;
}

// Everything NUL-separated a process's /proc file holds, one entry each.
std::vector<std::string> proc_entries(const std::filesystem::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file, std::ios::binary);
  for (std::string entry; std::getline(in, entry, '\0');) out.push_back(std::move(entry));
  return out;
}

// Processes that took `home` as theirs: an application launched through a
// server of this desktop is no child of the session, yet writes there as it
// exits. By its environment, or by its arguments where it rewrote the memory
// its environment is read from (Chromium does, for its process titles).
std::vector<int> living_in(const std::string& home) {
  std::vector<int> out;
  const std::string entry = "HOME=" + home;
  const std::string inside = home + "/";
  std::error_code ec;
  for (const auto& process : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = process.path().filename().string();
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
    const int pid = std::atoi(name.c_str());
    if (pid == getpid()) continue;
    const auto environment = proc_entries(process.path() / "environ");
    const auto arguments = proc_entries(process.path() / "cmdline");
    if (std::ranges::find(environment, entry) != environment.end() ||
        std::ranges::any_of(arguments, [&](const std::string& arg) { return arg.contains(inside); })) {
      out.push_back(pid);
    }
  }
  return out;
}

bool gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return text.empty() || close == std::string::npos || text.size() < close + 3 || text[close + 2] == 'Z';
}

// Ends a process tree: a polite signal, a bounded wait, then SIGKILL.
void stop_tree(int pid) {
  std::vector<int> tree{pid};
  descendants(pid, tree);
  for (int p : tree) kill(p, SIGCONT);  // a stopped process cannot act on SIGTERM
  for (int p : tree) kill(p, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto all_gone = [&] {
    waitpid(pid, nullptr, WNOHANG);
    return std::ranges::all_of(tree, gone);
  };
  while (!all_gone() && std::chrono::steady_clock::now() < deadline) {
    struct timespec pause{0, 20'000'000};
    nanosleep(&pause, nullptr);
  }
  for (int p : tree) {
    if (!gone(p)) kill(p, SIGKILL);
  }
  waitpid(pid, nullptr, 0);
}

}  // namespace

DesktopSession::DesktopSession(Options options) {
  char pattern[] = "/tmp/brisq-cua-desktop-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  home_ = pattern;
  try {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
    spawn({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "+extension",
           "Composite", "-noreset"},
          pipe_fds[1]);
    close(pipe_fds[1]);
    const std::string number = read_line(pipe_fds[0], std::chrono::seconds(30));
    close(pipe_fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + number;

    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}, pipe_fds[1]);
    close(pipe_fds[1]);
    session_bus_ = read_line(pipe_fds[0], std::chrono::seconds(30));
    close(pipe_fds[0]);
    if (session_bus_.empty()) throw std::runtime_error("the session bus did not start");

    // The accessibility bus up before any application, as a desktop session's
    // launcher has it: a toolkit that looks for it while it starts (Qt 5)
    // otherwise may not join it at all.
    RunOptions bus_start;
    bus_start.env = environment();
    bus_start.timeout = std::chrono::seconds(30);
    run("/usr/bin/dbus-send", {"--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                               "org.a11y.Bus.GetAddress"},
        bus_start);
    spawn({"/usr/bin/openbox", "--sm-disable"}, -1);
    for (const auto& argv : options.apps) app_pids_.push_back(start(argv));
  } catch (...) {
    shutdown();
    throw;
  }
}

DesktopSession::~DesktopSession() { shutdown(); }

void DesktopSession::shutdown() {
  for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) stop_tree(*it);
  pids_.clear();
  if (!home_.empty()) {
    for (const int pid : living_in(home_)) stop_tree(pid);
  }
  std::error_code ec;
  if (!claimed_lock_.empty()) std::filesystem::remove(claimed_lock_, ec);
  claimed_lock_.clear();
  if (!home_.empty()) std::filesystem::remove_all(home_, ec);
  home_.clear();
}

void DesktopSession::kill_x_server() {
  const int server = pids_.front();
  // Left unreaped until the session ends: its pid stays taken meanwhile.
  kill(server, SIGKILL);
  // An X server passes over a number whose lock file names a live process.
  claimed_lock_ = "/tmp/.X" + display_.substr(1) + "-lock";
  char pid[16];
  std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(getpid()));
  const std::string fresh = home_ + "/x-lock";
  std::ofstream(fresh, std::ios::trunc) << pid;
  std::rename(fresh.c_str(), claimed_lock_.c_str());  // in one step: the number is never free
}

std::map<std::string, std::string> DesktopSession::environment() const {
  std::map<std::string, std::string> env{
      {"HOME", home_},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"LANG", "C.UTF-8"},
      {"XDG_RUNTIME_DIR", home_},
      // Temporary files (LibreOffice's, a browser's sockets) go with the desktop.
      {"TMPDIR", home_},
      {"GSETTINGS_BACKEND", "memory"},
      {"GDK_BACKEND", "x11"},
      {"GSK_RENDERER", "cairo"},
      // Qt turns its accessibility bridge on only for a screen reader, unless told.
      {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"},
      {"QT_QPA_PLATFORM", "xcb"},
  };
  if (!display_.empty()) env["DISPLAY"] = display_;
  if (!session_bus_.empty()) env["DBUS_SESSION_BUS_ADDRESS"] = session_bus_;
  return env;
}

RunOptions DesktopSession::user_options(std::chrono::milliseconds timeout) const { return as_user_of(home_, timeout); }

RunResult DesktopSession::choose_x11(const RunOptions& options) const {
  return run(bin("brisq-cua-desktop"), {"use", "x11", "--display", display_, "--session-bus", session_bus_}, options);
}

int DesktopSession::start(const std::vector<std::string>& argv) { return spawn(argv, -1); }

void DesktopSession::stop(int pid) {
  const auto it = std::ranges::find(pids_, pid);
  if (it == pids_.end()) return;
  stop_tree(pid);
  pids_.erase(it);
}

int DesktopSession::spawn(const std::vector<std::string>& argv, int extra_fd) {
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : environment()) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = home_ + "/session.log";
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // dup2 onto itself would keep close-on-exec: go through a spare descriptor.
  const int spare = extra_fd == 3 ? fcntl(extra_fd, F_DUPFD_CLOEXEC, 4) : extra_fd;
  if (spare >= 0) posix_spawn_file_actions_adddup2(&actions, spare, 3);
  pid_t pid = 0;
  std::string program = args.front();
  if (program.find('/') == std::string::npos) program = "/usr/bin/" + program;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spare != extra_fd) close(spare);
  if (rc != 0) throw std::runtime_error("spawn " + program + ": " + std::strerror(rc));
  pids_.push_back(pid);
  return pid;
}

std::string GnomeSession::unavailable() {
  if (geteuid() != 0) return "a private GNOME Shell session needs root here";
  if (access("/usr/bin/gnome-shell", X_OK) != 0) return "GNOME Shell is not installed";
  return {};
}

GnomeSession::GnomeSession(const std::vector<std::string>& apps) {
  char log_pattern[] = "/tmp/brisq-cua-gnome-log-XXXXXX";
  const int log = mkstemp(log_pattern);
  if (log < 0) throw std::runtime_error("mkstemp failed");
  int input[2], output[2];
  if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> args{"/bin/bash", std::string(CUA_SOURCE_DIR) + "/scripts/gnome_session.sh"};
  args.insert(args.end(), apps.begin(), apps.end());
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  posix_spawn_file_actions_adddup2(&actions, log, 2);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args.front().c_str(), &actions, nullptr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(input[0]);
  close(output[1]);
  close(log);
  script_input_ = input[1];
  script_ = rc == 0 ? pid : 0;
  // The shell, its extension and the applications' start: well under this on an idle machine.
  const std::string line = rc == 0 ? read_line(output[0], std::chrono::seconds(180)) : std::string();
  close(output[0]);
  const auto described = nlohmann::json::parse(line, nullptr, false);
  if (!described.is_object()) {
    std::ifstream why(log_pattern);
    const std::string text((std::istreambuf_iterator<char>(why)), std::istreambuf_iterator<char>());
    std::filesystem::remove(log_pattern);
    shutdown();
    throw std::runtime_error("the GNOME session did not start: " + (rc != 0 ? std::strerror(rc) : text));
  }
  std::filesystem::remove(log_pattern);
  home_ = described.value("home", "");
  session_bus_ = described.value("session_bus", "");
  display_ = described.value("runtime_dir", "") + "/" + described.value("wayland_display", "");
  for (const auto& app : described.value("pids", nlohmann::json::array())) app_pids_.push_back(app.get<int>());
}

GnomeSession::~GnomeSession() { shutdown(); }

void GnomeSession::shutdown() {
  if (script_input_ >= 0) close(script_input_);  // the script stops everything it started
  script_input_ = -1;
  if (script_ == 0) return;
  const bool ended = eventually([&] { return waitpid(script_, nullptr, WNOHANG) == script_; }, std::chrono::seconds(60));
  if (!ended) stop_tree(script_);
  script_ = 0;
}

RunOptions GnomeSession::user_options(std::chrono::milliseconds timeout) const { return as_user_of(home_, timeout); }

RunResult GnomeSession::choose_gnome(const RunOptions& options) const {
  return run(bin("brisq-cua-desktop"), {"use", "gnome", "--display", display_, "--session-bus", session_bus_}, options);
}

}  // namespace testlib
