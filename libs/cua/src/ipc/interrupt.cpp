#include "cua/ipc.h"

namespace cua::ipc {

Deadline deadline_after(std::chrono::milliseconds span) { return MonotonicClock::now() + span; }

SessionResult<void> check_cancelled(const OptionalCancel& cancel) {
  if (cancel && cancel->is_cancelled()) {
    return std::unexpected(SessionError::service("Computer Use RPC cancelled"));
  }
  return {};
}

SessionResult<void> check_interrupted(const OptionalCancel& cancel, Deadline deadline) {
  // A cancelled caller hears about the cancellation even when time is also up.
  if (auto ok = check_cancelled(cancel); !ok) return ok;
  if (MonotonicClock::now() > deadline) {
    return std::unexpected(SessionError::service("Computer Use RPC timed out"));
  }
  return {};
}

}  // namespace cua::ipc
