// The in-process session: observes applications in the calling process and
// keeps, per application, what makes consecutive observations cheap and
// coherent (the bound process, the observed window, a running capture
// stream, the previous semantic snapshot).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cua/apps.h"
#include "cua/capture.h"
#include "cua/platform/events.h"
#include "cua/platform/value.h"
#include "cua/screen.h"
#include "cua/semantic.h"
#include "cua/session.h"
#include "cua/time.h"

namespace cua {

// A window as far as capture is concerned: its process and its frame in
// points, each value rounded half away from zero.
struct ApplicationCaptureKey {
  std::int32_t pid = 0;
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;

  static ApplicationCaptureKey of_window(std::int32_t pid, const platform::Rect& frame);
  // "ApplicationCaptureKey { pid: 412, x: 0, y: 25, width: 1280, height: 775 }"
  [[nodiscard]] std::string debug_string() const;
  friend bool operator==(const ApplicationCaptureKey&, const ApplicationCaptureKey&) = default;
};

// Of the last successful observation: how indexed targets map onto the image.
struct TargetProjection {
  float model_width = 0;
  float model_height = 0;
  float frame_width = 0;   // points
  float frame_height = 0;  // points
  float window_x = 0;
  float window_y = 0;
};

// An element of an application's last observation and where a click on it lands.
struct ElementTarget {
  std::int32_t pid = 0;    // the process that was observed
  platform::Point centre;  // screen points
};

// The clock and the sleeps of the pipeline; tests replace both.
struct PipelineClock {
  std::function<Instant()> now;
  std::function<void(std::chrono::milliseconds)> sleep;

  static PipelineClock system();
};

// Where one observation's time went, in whole milliseconds: each phase is the
// difference of two marks (never negative), total the whole observation.
struct ObservationTiming {
  std::uint64_t running_ms = 0;
  std::uint64_t semantic_ms = 0;
  std::uint64_t capture_ms = 0;
  std::uint64_t model_view_ms = 0;
  std::uint64_t render_ms = 0;
  std::uint64_t total_ms = 0;
};

// What the session keeps for one application (the session's own: session/app_state.h).
class AppObservationState;
struct ActionMark;

// An application's last successful observation in this session, as actions
// target it; valid until the application is observed again.
struct LastObservation {
  std::int32_t pid = 0;
  const semantic::SemanticState* snapshot = nullptr;
  TargetProjection projection;
};

// The observation that verifies an action, and whether the application
// changed since the observation the action targeted.
struct ObservedChange {
  AppObservation observation;
  bool changed = false;       // its content, or its window's place or size
  bool tree_changed = false;  // its accessibility tree (else only the picture or the window's place)
};

class LocalAppSession : public AppSessionApi {
 public:
  explicit LocalAppSession(std::uint32_t max_image_long, PipelineClock clock = PipelineClock::system());
  ~LocalAppSession() override;
  LocalAppSession(LocalAppSession&&) noexcept;
  LocalAppSession& operator=(LocalAppSession&&) noexcept;

  SessionResult<std::vector<AppInfo>> list_apps() override;
  SessionResult<AppInfo> resolve(std::string_view identifier) override;
  // One observation; a failure leaves the application's state reset.
  SessionResult<AppObservation> get_app_state(const AppInfo& app, bool disable_diff) override;
  SessionResult<Permissions> permissions();
  SessionResult<Permissions> request_permissions();

  // The application's last successful observation, when there is one.
  [[nodiscard]] std::optional<LastObservation> last_observation(const AppInfo& app) const;
  // The node with this index in the application's last successful observation;
  // valid until the next observation of the application.
  SessionResult<const semantic::SemanticNode*> element(const AppInfo& app, std::uint32_t index) const;
  // The same element and where a click on it lands.
  SessionResult<ElementTarget> element_target(const AppInfo& app, std::uint32_t index) const;
  // The window later observations of the application are of: the one of that
  // title while it exists (the next observation fails when there is none),
  // or with no title the one with the focus.
  void choose_window(const AppInfo& app, std::optional<std::string> title);
  // Before an action: where the application's notifications stand, so that
  // the observation after it waits for the reaction rather than polling.
  void note_action(const AppInfo& app);
  // After an action: the next observation, once the interface has settled.
  SessionResult<ObservedChange> observe_after_action(const AppInfo& app);
  // What the one calling lends an observation: whether it still wants the
  // result (asked while a launch or a settle waits; a no ends the waiting and
  // fails the observation as cancelled), where to tell what a long wait waits
  // for ("launching Mousepad", at its start and about every quarter of a
  // second), and how a wait is passed (a server serving other callers lets
  // go of the desktop meanwhile; every other step runs in the caller's hold).
  struct Caller {
    std::function<bool()> stopped;
    std::function<void(const std::string&)> progress;
    std::function<void(const std::function<void()>&)> waiting;
  };
  void set_caller(Caller caller) { caller_ = std::move(caller); }
  // How long an application launched for an observation is waited for.
  void set_launch_wait(std::chrono::seconds wait) { launch_wait_ = wait; }
  // Whether an application without a readable tree is observed by its
  // window's image alone (an agent acts on it by coordinates) rather than
  // failing with the semantic error, as brisq-cua-client does.
  void set_image_only_fallback(bool on) { image_only_fallback_ = on; }
  // The marks of the last observation that got as far as its timing step.
  [[nodiscard]] std::optional<ObservationTiming> last_timing() const { return last_timing_; }

 private:
  struct Run;
  SessionResult<AppObservation> run_pipeline(const AppInfo& app, bool disable_diff, bool allow_retry);
  std::expected<semantic::SemanticState, SessionError> settled_capture(Run& run,
                                                                      std::optional<std::uint64_t> previous);
  std::expected<semantic::SemanticState, SessionError> capture_with_retry(const Run& run);
  // settled_capture, again and again for an application this session just
  // launched, until its tree answers or the launch wait runs out.
  std::expected<semantic::SemanticState, SessionError> capture_launched(Run& run,
                                                                       std::optional<std::uint64_t> previous);
  // After an action, with the application's notifications: once it has been
  // quiet a moment after its last reaction (or gave none in time).
  std::expected<semantic::SemanticState, SessionError> quiet_capture(const Run& run,
                                                                    std::shared_ptr<platform::EventWatch> watch,
                                                                    const ActionMark& mark);
  // Reads until two in a row agree (or `limit`): for an application whose notifications never stop.
  std::expected<semantic::SemanticState, SessionError> agreed_capture(const Run& run,
                                                                     platform::EventClock::time_point limit);
  // Until nothing was heard for `quiet` (or `limit`).
  platform::EventTally wait_for_quiet(const Run& run, platform::EventWatch& watch, platform::EventTally tally,
                                      platform::EventClock::time_point limit, platform::EventClock::duration quiet);
  // The watch's next notification after `seen`, waited for in the caller's way.
  platform::EventTally wait_past(platform::EventWatch& watch, std::uint64_t seen, platform::EventClock::time_point until);
  [[nodiscard]] bool stopped() const { return caller_.stopped && caller_.stopped(); }
  // Runs a wait the caller's way (letting go of the desktop meanwhile, where it holds one).
  void pass_wait(const std::function<void()>& wait) const;
  void progress(const std::string& what) const {
    if (caller_.progress) caller_.progress(what);
  }
  std::expected<void, SessionError> keep_window_choice(const Run& run, const semantic::SemanticState& snapshot);
  void wait_out_settle_delay(AppObservationState& state, bool settle);
  std::optional<std::uint64_t> begin_observation(Run& run);
  std::expected<semantic::SemanticState, SessionError> reopen_and_capture(Run& run, const SessionError& first);
  // An application without a readable tree is observed by its window's image.
  std::expected<semantic::SemanticState, SessionError> image_only_or(const Run& run, SessionError error);
  // The image of the application's window with `cause` for the tree it lacks.
  std::optional<semantic::SemanticState> image_only(const Run& run, const std::string& cause);
  // An application the platform says hides its tree is observed as its image, with the cure.
  void image_only_when_hidden(const Run& run, semantic::SemanticState& snapshot);
  void note_window(Run& run);
  AppObservation assemble(Run& run, semantic::SemanticState snapshot, const Frame& frame, ModelView model,
                          std::string text);
  std::expected<Frame, SessionError> capture_frame(Run& run);
  // The model view; from the pixels of a frame captured here, never by decoding its PNG.
  std::expected<ModelView, SessionError> model_view(const Run& run, Frame& frame);
  std::optional<Frame> persistent_frame(Run& run);
  std::expected<void, SessionError> check_coherence(Run& run, const semantic::SemanticState& snapshot);
  std::uint64_t elapsed_ms(Instant start) const;
  AppObservationState& state_for(const std::string& key);
  [[nodiscard]] const AppObservationState* find_state(std::string_view key) const;
  friend struct SessionInspector;  // the state's own tests

  std::uint32_t max_image_long_;
  PipelineClock clock_;
  std::map<std::string, std::unique_ptr<AppObservationState>, std::less<>> states_;
  std::optional<ObservationTiming> last_timing_;
  std::chrono::seconds launch_wait_ = apps::kLaunchWaitLimit;
  bool image_only_fallback_ = false;
  Caller caller_;
};

// The frame checks that end an observation, as the message that ends it.
std::expected<void, std::string> check_frame(const Frame& frame);

// SipHash-1-3 (zero keys) over the semantic revision, the PNG's length and
// the PNG bytes.
std::uint64_t observation_revision(std::uint64_t semantic_revision, std::span<const std::uint8_t> png);

// The metadata notice for a snapshot's reason codes; none without reasons.
std::optional<std::string> observation_notice(const std::vector<std::string>& reasons);

}  // namespace cua
