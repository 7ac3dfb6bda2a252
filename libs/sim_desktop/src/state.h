// The live state folder shared by every process of the project: state.json
// (the scene plus pids and runtime flags), the application bundles and the
// system folders. Writes are atomic (lock file, temporary file, rename);
// readers reload when the file changed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cua/ipc.h"
#include "cua/platform/system.h"
#include "scene.h"

namespace sim {

inline constexpr const char* kStateDirVariable = "BRISQ_CUA_SIM_DIR";

// BRISQ_CUA_SIM_DIR, else $HOME/.brisq-cua-sim.
std::expected<std::string, std::string> state_dir_from_env();

class StateStore {
 public:
  explicit StateStore(std::string dir) : dir_(std::move(dir)) {}

  [[nodiscard]] const std::string& dir() const { return dir_; }
  [[nodiscard]] std::string state_file() const { return dir_ + "/state.json"; }

  // Creates the state from the default scene when there is none yet. Once this
  // store has seen a state, a vanished one is an error, never silently recreated.
  std::expected<void, std::string> ensure();
  // The current state; reloaded only when the file changed.
  std::expected<std::shared_ptr<const Scene>, std::string> load();
  // Reads the latest state under the lock, applies `change`, writes it back.
  // `change` returns an error text to abandon the update.
  std::expected<void, std::string> update(
      const std::function<std::expected<void, std::string>(Scene&)>& change);
  // Replaces the whole state with a scene (stopping the old apps' processes).
  std::expected<void, std::string> reset(Scene scene);

  // A scene path (relative to the state folder, or absolute) as a real path.
  [[nodiscard]] std::string resolve(const std::string& scene_path) const;
  [[nodiscard]] std::string folder(cua::platform::SystemFolder which) const;

 private:
  std::expected<Scene, std::string> read_file() const;
  std::expected<Scene, std::string> read_file(int fd) const;  // through an open descriptor of the state
  std::expected<void, std::string> write_file(const Scene& scene) const;
  std::expected<void, std::string> initialize(Scene scene);

  std::string dir_;
  std::atomic<bool> seen_{false};
  std::mutex mutex_;
  std::shared_ptr<const Scene> cached_;
  struct Stamp {
    ino_t ino = 0;
    off_t size = -1;
    long long mtime_ns = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  } stamp_;
  cua::ipc::UniqueFd cached_file_;  // the file `cached_` was read from
};

// Exclusive lock on <dir>/state.lock, waited for at most two seconds.
class StateLock {
 public:
  static std::expected<StateLock, std::string> acquire(const std::string& dir);
  StateLock(StateLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  StateLock& operator=(StateLock&&) = delete;
  ~StateLock();

 private:
  explicit StateLock(int fd) : fd_(fd) {}
  int fd_;
};

// Makes the app's bundle folder (and Info.plist) and the scene's links exist.
std::expected<void, std::string> materialize_bundles(const StateStore& store, const Scene& scene);

// Marks an application running: starts its process and records pid and time.
std::expected<void, std::string> start_app(const StateStore& store, Application& app);
// Stops its process and marks it not running.
void stop_app(Application& app);

}  // namespace sim
