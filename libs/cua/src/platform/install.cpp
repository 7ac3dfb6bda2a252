// The process-wide backend.
#include <mutex>

#include "cua/platform/backend.h"

namespace cua::platform {
namespace {

std::mutex& backend_mutex() {
  static std::mutex m;
  return m;
}

// Touch this only with backend_mutex held.
std::shared_ptr<Backend>& installed() {
  static std::shared_ptr<Backend> b;
  return b;
}

std::shared_ptr<Backend> headless() {
  static const std::shared_ptr<Backend> b = std::make_shared<HeadlessBackend>();
  return b;
}

}  // namespace

std::shared_ptr<Backend> install(std::shared_ptr<Backend> backend) {
  std::lock_guard lock(backend_mutex());
  // Handed back so that the caller can reinstall it, and so that it is not destroyed under the
  // lock.
  auto previous = std::move(installed());
  installed() = std::move(backend);
  return previous;
}

std::shared_ptr<Backend> backend() {
  {
    std::lock_guard lock(backend_mutex());
    // Copied under the lock, so the caller shares ownership. Installing null brings back the
    // headless backend.
    if (installed()) return installed();
  }
  return headless();
}

}  // namespace cua::platform
