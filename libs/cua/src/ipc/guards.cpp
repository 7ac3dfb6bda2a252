/*
 * Ties the helper process and its socket file to the lifetime of an object. ServiceStartup covers
 * the launch and cleans up whatever has not been taken from it; OwnedService holds a running
 * helper and gives it time to leave before killing it.
 */
#include <thread>

#include "cua/ipc.h"

namespace cua::ipc {

// The error_code overload does not throw for file system errors, which the destructors calling
// this depend on.
void remove_socket_file(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Kill comes first because reap blocks until the child is gone. Resetting the path keeps a later
// call from removing the file again.
void stop_service_now(ChildProcess& child, std::optional<std::filesystem::path>& socket_path) {
  child.kill_now();
  child.reap();
  if (socket_path) remove_socket_file(*socket_path);
  socket_path.reset();
}

ServiceStartup::ServiceStartup(ChildProcess child, std::filesystem::path socket_path)
    : child_(std::move(child)), socket_path_(std::move(socket_path)) {}

ServiceStartup::~ServiceStartup() {
  if (child_) stop_service_now(*child_, socket_path_);
  // Reached with a path only when the child was taken but the path was not.
  if (socket_path_) remove_socket_file(*socket_path_);
}

ChildProcess ServiceStartup::take_child() {
  ChildProcess child = std::move(*child_);
  // A moved-from optional still holds a value, so it must be cleared to keep the destructor from
  // stopping the child. Call this once.
  child_.reset();
  return child;
}

std::filesystem::path ServiceStartup::take_socket_path() {
  std::filesystem::path path = std::move(*socket_path_);
  socket_path_.reset();
  return path;
}

OwnedService::OwnedService(ChildProcess child, std::filesystem::path socket_path)
    : child_(std::move(child)), socket_path_(std::move(socket_path)) {}

// The exchange empties the source; a plain move would leave its optional engaged, and its
// destructor could then act on a path it no longer owns.
OwnedService::OwnedService(OwnedService&& other) noexcept
    : child_(std::move(other.child_)), socket_path_(std::exchange(other.socket_path_, std::nullopt)) {}

OwnedService& OwnedService::operator=(OwnedService&& other) noexcept {
  if (this != &other) {
    stop();
    child_ = std::move(other.child_);
    socket_path_ = std::exchange(other.socket_path_, std::nullopt);
  }
  return *this;
}

OwnedService::~OwnedService() { stop(); }

// May be repeated: after the first call the child is no longer Running and the path is empty, so
// the stored exit status is simply returned.
int OwnedService::stop() {
  if (child_.state() == ChildProcess::State::Running) {
    // A well-behaved helper sees end of input and exits within the grace period.
    const Deadline grace_end = deadline_after(kOwnedServiceGrace);
    for (;;) {
      const auto exited = child_.has_exited();
      // A failed check ends the grace period early, and the kill below settles the matter.
      if (!exited || *exited || MonotonicClock::now() >= grace_end) break;
      std::this_thread::sleep_for(kOwnedServicePoll);
    }
  }
  stop_service_now(child_, socket_path_);
  return child_.exit_status();
}

}  // namespace cua::ipc
