/*
 * Keeps the simulated desktop in one JSON file that several processes read and change. Writers
 * take the lock file, read the latest scene, change it and rename a temporary file over the old
 * one; readers take no lock and see either the old or the new file whole. Loading keeps a parsed
 * snapshot and compares the file's inode, size and modification time to decide whether to parse
 * again. Creating or resetting the state also writes the bundles and starts a process for each
 * running application before the file is written, so the stored pids are the new ones.
 */
#include "state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bundles.h"
#include "processes.h"

namespace sim {
namespace fs = std::filesystem;

std::expected<std::string, std::string> state_dir_from_env() {
  // A variable that is set but empty counts as unset, here and for HOME.
  if (const char* d = std::getenv(kStateDirVariable); d != nullptr && *d != '\0') return std::string(d);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return std::unexpected(std::string("simulated desktop: neither BRISQ_CUA_SIM_DIR nor HOME is set"));
  }
  return std::string(home) + "/.brisq-cua-sim";
}

namespace {
// The state holds the clipboard: only its owner may read it.
std::expected<void, std::string> make_private_dir(const std::string& dir) {
  std::error_code ec;
  // create_directories returns true only when it made the folder, so the mode of an existing
  // folder is left as it was.
  if (fs::create_directories(dir, ec)) fs::permissions(dir, fs::perms::owner_all, ec);
  if (ec) return std::unexpected("cannot create " + dir + ": " + ec.message());
  return {};
}
}  // namespace

std::expected<StateLock, std::string> StateLock::acquire(const std::string& dir) {
  const std::string path = dir + "/state.lock";
  // Close-on-exec matters: a program started while the lock is held would otherwise inherit the
  // descriptor and keep the lock after this process closed its own.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("cannot open " + path + ": " + std::strerror(errno));
  // 200 tries with 10 ms between them make about two seconds; a blocking flock would have no such
  // limit.
  for (int i = 0; i < 200; ++i) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return StateLock(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(fd);
  return std::unexpected("simulated desktop state is locked by another process: " + path);
}

StateLock::~StateLock() {
  // Closing the descriptor releases the lock; a moved-from object holds -1 and releases nothing.
  // The lock file itself stays, since deleting it could let two processes lock different files of
  // the same name.
  if (fd_ >= 0) ::close(fd_);
}

std::string StateStore::resolve(const std::string& scene_path) const {
  // With the state in /s, "Applications/A.app" becomes /s/Applications/A.app.
  if (scene_path.starts_with("/")) return scene_path;
  return dir_ + "/" + scene_path;
}

std::string StateStore::folder(cua::platform::SystemFolder which) const {
  // The macOS path, re-rooted under the state folder.
  return dir_ + cua::platform::macos_path(which);
}

std::expected<Scene, std::string> StateStore::read_file(int fd) const {
  std::string text;
  std::array<char, 65536> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    // A signal can interrupt the read before any data arrives; that is retried, not reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("cannot read " + state_file() + ": " + std::strerror(errno));
    if (n == 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
  auto scene = parse_scene(text);
  if (!scene) return std::unexpected(state_file() + ": " + scene.error());
  return scene;
}

std::expected<Scene, std::string> StateStore::read_file() const {
  const cua::ipc::UniqueFd fd(::open(state_file().c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected("cannot read " + state_file());
  return read_file(fd.get());
}

std::expected<void, std::string> StateStore::write_file(const Scene& scene) const {
  // The temporary file sits beside the state file because rename is atomic only within one file
  // system. The pid keeps the names of different processes apart.
  const std::string tmp = state_file() + ".tmp." + std::to_string(::getpid());
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << scene_to_json(scene).dump(1) << "\n";
    // Errors such as a full disk may show only when the buffer is written out, so the flush must
    // come before the check.
    f.flush();
    if (!f) {
      std::error_code ec;
      fs::remove(tmp, ec);
      return std::unexpected("cannot write " + tmp);
    }
  }
  if (::rename(tmp.c_str(), state_file().c_str()) != 0) {
    // Saved first, because removing the temporary file may overwrite errno.
    const std::string err = std::strerror(errno);
    std::error_code ec;
    fs::remove(tmp, ec);
    return std::unexpected("cannot replace " + state_file() + ": " + err);
  }
  return {};
}

// Callers hold the state lock. The scene is taken by value because starting the applications fills
// in pids and launch times, which are then written out.
std::expected<void, std::string> StateStore::initialize(Scene scene) {
  if (auto m = materialize_bundles(*this, scene); !m) return m;
  for (auto& app : scene.applications) {
    // A pid that came with the scene may by now belong to an unrelated process, so it is dropped.
    app.pid.reset();
    if (app.running) {
      // start_app clears the flag, so it is put back afterwards.
      const bool terminated = app.terminated;  // a scene may show a terminated app
      if (auto s = start_app(*this, app); !s) return s;
      app.terminated = terminated;
    }
  }
  return write_file(scene);
}

std::expected<void, std::string> StateStore::ensure() {
  std::error_code ec;
  if (fs::exists(state_file(), ec)) {
    seen_ = true;
    return {};
  }
  if (seen_) return std::unexpected("simulated desktop state is gone: " + state_file());
  if (auto d = make_private_dir(dir_); !d) return d;
  auto lock = StateLock::acquire(dir_);
  if (!lock) return std::unexpected(lock.error());
  // Another process may have created the state while this one waited for the lock; without a
  // second look its state would be overwritten.
  if (fs::exists(state_file(), ec)) return {};
  auto scene = parse_scene(default_scene_text());
  if (!scene) return std::unexpected("default scene: " + scene.error());
  auto done = initialize(std::move(*scene));
  seen_ = done.has_value();
  return done;
}

std::expected<std::shared_ptr<const Scene>, std::string> StateStore::load() {
  if (auto e = ensure(); !e) return std::unexpected(e.error());
  std::lock_guard guard(mutex_);
  // The stamp and the content come from the same descriptor, so a rename in between cannot pair
  // the stamp of one file with the text of another.
  cua::ipc::UniqueFd fd(::open(state_file().c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    return std::unexpected("cannot read " + state_file() + ": " + std::strerror(errno));
  }
  const Stamp now{st.st_ino, st.st_size,
                  static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
  if (cached_ && now == stamp_) return cached_;
  auto scene = read_file(fd.get());
  // A failed read leaves the cached scene and its stamp alone, so the next call tries the file
  // again.
  if (!scene) return std::unexpected(scene.error());
  // A new object each time: callers still holding the previous snapshot keep it unchanged.
  cached_ = std::make_shared<const Scene>(std::move(*scene));
  stamp_ = now;
  // Held open, the file's inode cannot be taken by a later state written within
  // the same clock tick with the same size: the stamp then always tells.
  cached_file_ = std::move(fd);
  return cached_;
}

std::expected<void, std::string> StateStore::update(
    const std::function<std::expected<void, std::string>(Scene&)>& change) {
  // Must run before the lock is taken, since ensure() may lock too, and a second descriptor on the
  // lock file conflicts even within one process. For the same reason `change` must not call
  // update() on this folder.
  if (auto e = ensure(); !e) return e;
  auto lock = StateLock::acquire(dir_);
  if (!lock) return std::unexpected(lock.error());
  // Read from the file and not from the cache, so that changes written by other processes are not
  // lost.
  auto scene = read_file();
  if (!scene) return std::unexpected(scene.error());
  if (auto c = change(*scene); !c) return c;
  return write_file(*scene);
}

std::expected<void, std::string> StateStore::reset(Scene scene) {
  if (auto d = make_private_dir(dir_); !d) return d;
  auto lock = StateLock::acquire(dir_);
  if (!lock) return std::unexpected(lock.error());
  // A missing or unreadable old state is no error here, so a reset also works when the file is
  // gone or damaged.
  if (auto old = read_file()) {
    for (auto& app : old->applications) stop_app(app);
  }
  auto done = initialize(std::move(scene));
  // A failed reset does not forget that a state was seen earlier.
  seen_ = seen_ || done.has_value();
  return done;
}

std::expected<void, std::string> materialize_bundles(const StateStore& store, const Scene& scene) {
  for (const auto& folder : {cua::platform::SystemFolder::Applications,
                             cua::platform::SystemFolder::SystemUtilities}) {
    std::error_code ec;
    fs::create_directories(store.folder(folder), ec);
    if (ec) return std::unexpected("cannot create " + store.folder(folder) + ": " + ec.message());
  }
  for (const auto& app : scene.applications) {
    if (app.bundle.empty()) continue;
    if (auto w = write_bundle(store.resolve(app.bundle), app); !w) return w;
  }
  for (const auto& [path, target] : scene.links) {
    const std::string link = store.resolve(path);
    std::error_code ec;
    fs::create_directories(fs::path(link).parent_path(), ec);
    // create_symlink fails on an existing name, so an old link goes first; removing one that does
    // not exist is not an error.
    fs::remove(link, ec);
    fs::create_symlink(store.resolve(target), link, ec);
    if (ec) return std::unexpected("cannot link " + link + ": " + ec.message());
  }
  return {};
}

// Changes only the object in memory; the caller has to write the scene. Its fields are set after
// the process has started, so a failure leaves the application as it was.
std::expected<void, std::string> start_app(const StateStore& store, Application& app) {
  auto pid = start_placeholder(store.dir(), app.bundle_id.empty() ? app.name : app.bundle_id);
  if (!pid) return std::unexpected(app.name + ": " + pid.error());
  app.running = true;
  app.pid = *pid;
  app.terminated = false;
  app.launched_at_ms = unix_now_ms();
  return {};
}

void stop_app(Application& app) {
  if (app.pid) stop_placeholder(*app.pid);
  app.running = false;
  // Clearing the pid keeps a second call from stopping whatever process has that number by then.
  app.pid.reset();
  app.launched_at_ms.reset();
}

}  // namespace sim
