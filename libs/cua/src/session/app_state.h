// What the session keeps for one application: its own, changed only by the
// pipeline; actions see the last observation through LocalAppSession's
// read-only questions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cua/capture.h"
#include "cua/local_session.h"
#include "cua/platform/events.h"
#include "cua/semantic.h"
#include "cua/time.h"

namespace cua {

// A synthetic focus held for one window of a process; released by posting
// the deactivation sequence.
// Where the application's notifications stood when an action began: the
// observation after it waits for those that follow.
struct ActionMark {
  std::uint64_t count = 0;
  platform::EventClock::time_point at;
};

struct SyntheticFocus {
  std::int32_t pid = 0;
  std::uint32_t window_number = 0;
};

class AppObservationState {
 public:
  struct HeldCapture {
    PersistentApplicationCapture capture;
    ApplicationCaptureKey key;  // the window it was started for
  };

  AppObservationState() = default;
  // Destroys the capture, then releases a held synthetic focus.
  ~AppObservationState();
  AppObservationState(const AppObservationState&) = delete;
  AppObservationState& operator=(const AppObservationState&) = delete;

  // Re-initialises the state for another process; nothing when already bound to pid.
  void bind_to_process(std::int32_t pid);
  void invalidate_capture();
  void reset_after_failure(Instant now);

  std::optional<ApplicationCaptureKey> observed_window;  // the window of the last observation
  std::optional<ApplicationCaptureKey> capture_refused_for;
  std::optional<semantic::SemanticState> semantic_snapshot;
  TargetProjection projection;
  std::optional<SyntheticFocus> synthetic_focus;
  std::optional<std::string> observation_token;
  std::optional<std::int32_t> bound_process;
  bool settle_pending = false;
  std::optional<Instant> settle_since;
  semantic::SemanticTracker tracker;
  std::uint64_t last_revision = 0;      // of the last successful observation
  std::uint64_t observation_count = 0;  // saturating
  std::uint64_t window_changes = 0;     // saturating
  std::optional<HeldCapture> persistent_capture;
  std::string chosen_window;       // observed by this title while it exists; empty: the focused window
  bool choice_unconfirmed = false;  // chosen, and not yet seen by an observation
  std::shared_ptr<platform::EventWatch> watch;  // the bound process's notifications; null without a feed
  std::optional<ActionMark> action_mark;        // set by an action, taken by the observation after it
  std::optional<Instant> launched_at;           // this session launched it and its tree has not answered yet
  // The last model image and the pixels it was made from: an unchanged window is not encoded again.
  struct KeptModel {
    std::shared_ptr<const RgbaImage> pixels;
    float logical_width = 0, logical_height = 0;
    ModelView model;
  };
  std::optional<KeptModel> kept_model;

 private:
  void release_synthetic_focus();
};

// The state behind a session, for the tests of the state's own rules.
struct SessionInspector {
  static AppObservationState* state(LocalAppSession& session, std::string_view app_key) {
    const auto it = session.states_.find(app_key);
    return it == session.states_.end() ? nullptr : it->second.get();
  }
};

}  // namespace cua
