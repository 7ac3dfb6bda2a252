// Private desktops for tests. On X11: an Xvfb on a display number the server picks
// itself, a private session bus, a window manager and the given applications,
// each started with a fresh home folder and stopped by pid (with everything they
// started) when the session ends, on every path.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "process.h"

namespace testlib {

class DesktopSession {
 public:
  struct Options {
    std::vector<std::vector<std::string>> apps;  // argv of each application
    int width = 1280;
    int height = 800;
  };

  // Throws std::runtime_error when the server or the bus cannot be started.
  explicit DesktopSession(Options options);
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  [[nodiscard]] const std::string& display() const { return display_; }
  [[nodiscard]] const std::string& session_bus() const { return session_bus_; }
  [[nodiscard]] const std::string& home() const { return home_; }
  [[nodiscard]] int app_pid(std::size_t index) const { return app_pids_.at(index); }
  // Takes the display away: the X server is killed, and its display number stays
  // claimed until the session ends, so that no session started beside this one
  // takes the number and answers in its place.
  void kill_x_server();
  // The environment a program of this session sees.
  [[nodiscard]] std::map<std::string, std::string> environment() const;
  // How the project's programs run as this desktop's user: HOME, PATH and LANG only.
  [[nodiscard]] RunOptions user_options(std::chrono::milliseconds timeout) const;
  // `brisq-cua-desktop use x11` naming this desktop, run with `options`.
  [[nodiscard]] RunResult choose_x11(const RunOptions& options) const;

  // Starts one more program in the session; its pid is stopped with the session.
  int start(const std::vector<std::string>& argv);
  // Stops one program (and what it started) now.
  void stop(int pid);

 private:
  void shutdown();
  int spawn(const std::vector<std::string>& argv, int extra_fd);

  std::string home_;
  std::string display_;
  std::string session_bus_;
  std::vector<int> pids_;  // in start order
  std::vector<int> app_pids_;
  std::string claimed_lock_;  // the X lock file of a display taken away
};

// A private GNOME Shell session on Wayland (scripts/gnome_session.sh: headless,
// its own buses, our extension enabled) with the given applications as native
// Wayland clients; everything it started is stopped when it ends. Heavy: a
// suite starts one and shares it.
class GnomeSession {
 public:
  // Why this machine cannot start one (not root, no GNOME Shell); empty when it can.
  static std::string unavailable();
  // Each application one command line. Throws std::runtime_error when the shell does not start.
  explicit GnomeSession(const std::vector<std::string>& apps);
  ~GnomeSession();
  GnomeSession(const GnomeSession&) = delete;
  GnomeSession& operator=(const GnomeSession&) = delete;

  [[nodiscard]] const std::string& home() const { return home_; }
  [[nodiscard]] const std::string& session_bus() const { return session_bus_; }
  // The Wayland display as a path: its runtime folder and its name.
  [[nodiscard]] const std::string& display() const { return display_; }
  [[nodiscard]] int app_pid(std::size_t index) const { return app_pids_.at(index); }
  // How the project's programs run as this desktop's user: HOME, PATH and LANG only.
  [[nodiscard]] RunOptions user_options(std::chrono::milliseconds timeout) const;
  // `brisq-cua-desktop use gnome` naming this session, run with `options`.
  [[nodiscard]] RunResult choose_gnome(const RunOptions& options) const;

 private:
  void shutdown();

  int script_ = 0;       // the session script, which stops everything once its input ends
  int script_input_ = -1;
  std::string home_;
  std::string session_bus_;
  std::string display_;
  std::vector<int> app_pids_;
};

// True once `condition` holds, polling every 50 ms for at most `limit`.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    struct timespec pause{0, 50'000'000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace testlib
