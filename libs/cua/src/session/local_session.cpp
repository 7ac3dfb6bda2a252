// The local observation pipeline: make sure the application runs, read its
// accessibility tree until it settles, capture its window, check the picture,
// shrink it for the model and render the semantic text.
#include "cua/local_session.h"

#include <algorithm>
#include <cerrno>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>

#include "cua/apps.h"
#include "cua/events.h"
#include "cua/permissions.h"
#include "cua/platform/backend.h"
#include "cua/uuid.h"
#include "session/app_state.h"

namespace cua {

namespace {

using namespace std::chrono_literals;
using semantic::SemanticState;

constexpr std::string_view kTarget = "brisq_cua::session";

constexpr auto kSettleDelay = 250ms;
constexpr auto kReopenPause = 120ms;
constexpr auto kCaptureRetryPause = 35ms;
constexpr std::uint64_t kCaptureRetryLimitSeconds = 2;
// Between looks at an application just launched whose tree has not answered yet.
constexpr auto kLaunchedLookPause = 250ms;
// A tree that still equals the previous observation is accepted after this long, in case the
// change is late to show.
constexpr std::uint64_t kQuietSettleMs = 110;
constexpr std::uint64_t kSettleLimitMs = 900;
constexpr std::uint64_t kLoadingSettleLimitMs = 5000;
// Rereads in a row that must match the read before them once the tree has changed.
constexpr int kStableSamples = 2;
constexpr std::uint32_t kSettledFrameWaitMs = 250;
constexpr std::uint32_t kFrameWaitMs = 700;
constexpr std::uint64_t kSlowObservationSeconds = 2;
// With the application's notifications (measured with AT-SPI listeners on
// mousepad, the GTK fixture, gnome-calculator and qt6ct; README, "Settling"):
// a reaction's notifications come in one burst, the longest gap inside one
// 10.3 ms (mousepad typing); quiet for twice that ends it. A reaction may
// start late: gnome-calculator shows a pressed digit 265-276 ms after the
// press and an answer 327-335 ms after "=", from a timer; the first
// notification is waited for half a second.
constexpr auto kQuietAfterEvent = 25ms;
constexpr auto kFirstEventWindow = 500ms;
// The tree is read while the quiet interval runs out, once most bursts are
// over; the read stands when no notification came after it began.
constexpr auto kEarlyLook = 8ms;
// An application that never falls quiet (an animation: GTK 3's widget factory
// sends some 180 notifications a second while idle) is read instead, once
// its reaction has had this long, until two reads 35 ms apart agree.
constexpr auto kNoisyAfter = 150ms;
// Time between progress messages; a tenth of it, 25 ms, is the longest single wait between checks
// for a stop in most waits for notifications.
constexpr auto kProgressBeat = 250ms;

// Nothing heard for `quiet` (or nothing more will be).
bool quiet_since(const platform::EventTally& tally, platform::EventClock::duration quiet) {
  // A tally with no last notification counts as quiet at once.
  return tally.ended || !tally.last || platform::EventClock::now() - *tally.last >= quiet;
}

// Stays at the largest value instead of wrapping to 0, which would read as no observation yet.
void saturating_increment(std::uint64_t& counter) {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

// The application shows no window, which a reopen may bring back.
bool is_missing_window(const SessionError& error) {
  return error.kind() == SessionError::Kind::Semantic && error.semantic_kind() == SemanticError::Kind::NoWindow;
}

bool same_pixels(const RgbaImage& a, const RgbaImage& b) {
  // The sizes are compared too, since a 2x8 and a 4x4 image hold equally many bytes.
  return a.width == b.width && a.height == b.height && a.pixels == b.pixels;
}

// Gives 0 where the unsigned subtraction would wrap to a huge number.
std::uint64_t difference(std::uint64_t later, std::uint64_t earlier) { return later > earlier ? later - earlier : 0; }

// The text of an observation of the image alone: its window, and why.
std::string image_only_text(const SemanticState& s) {
  return "Window: \"" + s.window_title + "\", App: " + s.app_label + ".\n" + s.image_only->cause;
}

// A recapture counts as the same snapshot when its content and its window agree.
bool same_snapshot(const SemanticState& a, const SemanticState& b) {
  // The frame is compared on its own because the revision does not cover it.
  return a.revision() == b.revision() && a.observed_window_frame() == b.observed_window_frame() &&
         a.window_title == b.window_title;
}

// Elapsed milliseconds at each mark of one run.
struct Marks {
  // Each mark counts from the start of the run, and timing() turns them into stages: marks of 100,
  // 400 and 550 ms give 100 running, 300 semantic and 150 capture.
  std::uint64_t running = 0, semantic = 0, capture = 0, model_view = 0, render = 0;

  [[nodiscard]] ObservationTiming timing(std::uint64_t total) const {
    return {running,
            difference(semantic, running),
            difference(capture, semantic),
            difference(model_view, capture),
            difference(render, model_view),
            total};
  }
};

std::string_view yes_no(bool v) { return v ? "true" : "false"; }

// Shortest form that reads back as the same float.
std::string float_text(float v) {
  std::array<char, 32> buffer{};
  const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), v).ptr;
  return std::string(buffer.data(), end);
}

void emit_capture_diagnostics(const AppInfo& app, const Frame& frame) {
  // Leaves before the scores are computed when nobody listens at this level.
  if (!events::enabled(kTarget, events::Level::Debug)) return;
  events::emit(kTarget, events::Level::Debug, "Computer Use capture diagnostics; low-detail content remains valid",
               {{"app", app.id},
                {"visual_detail", float_text(frame.visual_detail_score())},
                {"flat_content", std::string(yes_no(frame.has_degraded_capture_content()))},
                {"uniform_region", std::string(yes_no(frame.has_large_uniform_content_region()))}});
}

void report_timing(const AppInfo& app, const ObservationTiming& t) {
  if (t.total_ms / 1000 >= kSlowObservationSeconds) {
    events::emit(kTarget, events::Level::Warn, "Slow Computer Use observation",
                 {{"app", app.id},
                  {"running_ms", std::to_string(t.running_ms)},
                  {"semantic_ms", std::to_string(t.semantic_ms)},
                  {"capture_ms", std::to_string(t.capture_ms)},
                  {"model_view_ms", std::to_string(t.model_view_ms)},
                  {"total_ms", std::to_string(t.total_ms)}});
  }
  if (diagnostics::enabled()) {
    diagnostics::line("timing app=" + app.id + " running=" + std::to_string(t.running_ms) +
                      "ms semantic=" + std::to_string(t.semantic_ms) + "ms capture=" + std::to_string(t.capture_ms) +
                      "ms model_view=" + std::to_string(t.model_view_ms) + "ms render=" + std::to_string(t.render_ms) +
                      "ms total=" + std::to_string(t.total_ms) + "ms");
  }
}

}  // namespace

// What one run of the pipeline has learned so far.
struct LocalAppSession::Run {
  AppInfo app;  // the running app
  std::string key;
  std::int32_t pid = 0;
  bool settle = false;      // the settle flag taken at the start
  bool window_new = false;  // no window recorded, or another one
  std::string window_title; // the window chosen by its title; empty: the focused one
  bool popups = false;      // `window` takes in menus or popups shown over the window
  platform::Rect window;    // the snapshot's window frame, unrounded
  // Made after `window` has taken in menus and popups, so opening a menu that enlarges the area
  // can make it another key.
  ApplicationCaptureKey capture_key;
  bool fresh_frame = false; // settled by notifications, sooner than the stream's next frame
};

LocalAppSession::LocalAppSession(std::uint32_t max_image_long, PipelineClock clock)
    : max_image_long_(max_image_long), clock_(std::move(clock)) {}

SessionResult<std::vector<AppInfo>> LocalAppSession::list_apps() {
  auto apps = apps::list_apps();
  if (!apps) return std::unexpected(SessionError::app(apps.error()));
  return std::move(*apps);
}

SessionResult<AppInfo> LocalAppSession::resolve(std::string_view identifier) {
  auto app = apps::resolve_app(identifier);
  if (!app) return std::unexpected(SessionError::app(app.error()));
  return std::move(*app);
}

SessionResult<Permissions> LocalAppSession::permissions() { return permissions::check(); }

// The requests' own results are dropped; the answer is what check() finds after both.
SessionResult<Permissions> LocalAppSession::request_permissions() {
  (void)permissions::request_screen_recording();
  (void)permissions::request_accessibility();
  return permissions::check();
}

// Defined here, where AppObservationState is a complete type, because the map's unique_ptrs must
// be able to destroy it.
LocalAppSession::~LocalAppSession() = default;
LocalAppSession::LocalAppSession(LocalAppSession&&) noexcept = default;
LocalAppSession& LocalAppSession::operator=(LocalAppSession&&) noexcept = default;

const AppObservationState* LocalAppSession::find_state(std::string_view key) const {
  const auto it = states_.find(key);
  return it == states_.end() ? nullptr : it->second.get();
}

// Creates the state on first use, unlike find_state. The state lives on the heap, so the reference
// stays good while other applications are added to the map.
AppObservationState& LocalAppSession::state_for(const std::string& key) {
  auto& slot = states_[key];
  if (!slot) slot = std::make_unique<AppObservationState>();
  return *slot;
}

// The result points into the stored snapshot, so it holds until the next observation replaces that
// snapshot or the state is reset.
std::optional<LastObservation> LocalAppSession::last_observation(const AppInfo& app) const {
  const AppObservationState* s = find_state(apps::app_key(app));
  if (s == nullptr || !s->semantic_snapshot) return std::nullopt;
  return LastObservation{s->semantic_snapshot->pid, &*s->semantic_snapshot, s->projection};
}

SessionResult<const semantic::SemanticNode*> LocalAppSession::element(const AppInfo& app,
                                                                     std::uint32_t index) const {
  const auto last = last_observation(app);
  if (!last) return std::unexpected(SessionError::no_app_state(app.display_name));
  const auto& nodes = last->snapshot->nodes;
  // The index is the ID the tracker assigned, not a position in the list. IDs outlive
  // observations, so one from an older tree may be absent here.
  const auto node = std::ranges::find(nodes, index, &semantic::SemanticNode::id);
  if (node == nodes.end()) {
    return std::unexpected(SessionError::invalid_action("element index " + std::to_string(index) +
                                                        " is not in the last observation of " + app.display_name +
                                                        "; observe it again"));
  }
  return &*node;
}

// Aims at the middle of the element's frame: x 100 and width 40 give 120.
SessionResult<ElementTarget> LocalAppSession::element_target(const AppInfo& app, std::uint32_t index) const {
  const auto node = element(app, index);
  if (!node) return std::unexpected(node.error());
  const auto& f = (*node)->frame;
  const platform::Point centre = f ? platform::Point{f->x + f->width / 2, f->y + f->height / 2} : platform::Point{};
  // Written as !(width > 0) so that a NaN size is refused as well; width <= 0 would let it
  // through.
  if (!f || !(f->width > 0) || !(f->height > 0) || !std::isfinite(centre.x) || !std::isfinite(centre.y)) {
    return std::unexpected(SessionError::invalid_action("element index " + std::to_string(index) +
                                                        " has no frame on screen to click"));
  }
  // element() has just succeeded, so there is an observation to read here.
  return ElementTarget{last_observation(app)->pid, centre};
}

void LocalAppSession::choose_window(const AppInfo& app, std::optional<std::string> title) {
  AppObservationState& state = state_for(apps::app_key(app));
  // Read before the title is moved from. No title means the focused window again, and nothing to
  // confirm.
  state.choice_unconfirmed = title.has_value();
  state.chosen_window = std::move(title).value_or(std::string());
}

// A chosen window that has gone gives the focus back to the focused one; one
// asked for that never was there is an error naming the windows there are.
std::expected<void, SessionError> LocalAppSession::keep_window_choice(const Run& run, const SemanticState& snapshot) {
  if (run.window_title.empty()) return {};
  AppObservationState& state = state_for(run.key);
  // The flag is taken by the first observation after the choice. A window missing then is an
  // error; one that disappears later just ends the choice.
  const bool asked_now = std::exchange(state.choice_unconfirmed, false);
  if (snapshot.window_chosen) return {};
  // Cleared in both cases, so the observation after a failed choice is not bound to the same
  // missing title.
  state.chosen_window.clear();
  if (!asked_now) return {};
  std::string windows;
  for (const auto& w : snapshot.windows) {
    windows += (windows.empty() ? "" : ", ") + ("\"" + w.title + "\" (" + w.kind + ")");
  }
  return std::unexpected(SessionError::invalid_action(run.app.display_name + " has no window titled \"" +
                                                      run.window_title + "\"; its windows: " + windows));
}

namespace {

// What an agent counts as a change besides the tree's lines: where the focus
// is, what is selected in it, and which windows the application has.
struct Surroundings {
  std::string focused;
  std::string selection;
  std::vector<semantic::WindowName> windows;
  friend bool operator==(const Surroundings&, const Surroundings&) = default;
};

Surroundings surroundings_of(const AppObservationState& state) {
  if (!state.semantic_snapshot) return {};
  const auto& nodes = state.semantic_snapshot->nodes;
  const auto focused = std::ranges::find_if(nodes, &semantic::SemanticNode::focused);
  if (focused == nodes.end()) return {{}, {}, state.semantic_snapshot->windows};
  return {std::to_string(focused->id), semantic::selection_sentence(*focused), state.semantic_snapshot->windows};
}

}  // namespace

// Has to run before the action is performed, or its first notifications are already in the count
// and the observation waits for ones that do not come.
void LocalAppSession::note_action(const AppInfo& app) {
  AppObservationState& state = state_for(apps::app_key(app));
  // An old mark goes first: if one of the checks below returns, the next observation settles by
  // comparing trees instead.
  state.action_mark.reset();
  if (!state.watch || !app.pid || state.bound_process != *app.pid) return;
  const auto tally = state.watch->tally();
  if (tally.ended) return;
  state.action_mark = ActionMark{tally.count, platform::EventClock::now()};
}

SessionResult<ObservedChange> LocalAppSession::observe_after_action(const AppInfo& app) {
  const std::string key = apps::app_key(app);
  AppObservationState& before = state_for(key);
  const std::uint64_t revision = before.last_revision;
  const std::optional<ApplicationCaptureKey> window = before.observed_window;
  const Surroundings around = surroundings_of(before);
  // The next observation waits for the interface to settle, as after any change.
  before.settle_pending = true;
  auto observation = get_app_state(app, false);
  if (!observation) return std::unexpected(observation.error());
  // A window that moved or resized changed too, though its picture and tree did not.
  const AppObservationState& after = state_for(key);
  const bool moved = window.has_value() && after.observed_window != window;
  // A value is in the tree's lines, not in its revision; an image alone has no lines (its picture is in the revision).
  const bool image_only = after.semantic_snapshot && after.semantic_snapshot->image_only;
  const bool tree_changed = !image_only && after.tracker.lines_changed();
  const bool changed = observation->revision != revision || tree_changed || moved || surroundings_of(after) != around;
  return ObservedChange{std::move(*observation), changed, tree_changed};
}

// A clock that steps back gives 0 rather than a huge unsigned number.
std::uint64_t LocalAppSession::elapsed_ms(Instant start) const {
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start).count();
  return d > 0 ? static_cast<std::uint64_t>(d) : 0;
}

SessionResult<AppObservation> LocalAppSession::get_app_state(const AppInfo& app, bool disable_diff) {
  auto result = run_pipeline(app, disable_diff, true);
  if (!result) {
    // Looked up without creating: a run that failed early, for instance on a locked session, may
    // have left no state to reset.
    if (auto it = states_.find(apps::app_key(app)); it != states_.end()) it->second->reset_after_failure(clock_.now());
  }
  return result;
}

std::expected<SemanticState, SessionError> LocalAppSession::capture_with_retry(const Run& run) {
  const Instant began = clock_.now();
  const std::int32_t pid = run.pid;
  const std::string& name = run.app.display_name;
  std::optional<SemanticError> last_error;
  while (elapsed_ms(began) / 1000 < kCaptureRetryLimitSeconds) {
    auto state = SemanticState::capture_pid(pid, run.window_title);
    if (state) return std::move(*state);
    // It had its whole time to answer already; a retry would only wait again.
    if (state.error().kind == SemanticError::Kind::NotResponding) {
      return std::unexpected(SessionError::semantic(
          {SemanticError::Kind::NotResponding,
           name + " (pid " + std::to_string(pid) + ")" + std::string(semantic::kNotResponding)}));
    }
    // A process that ended will not answer however long it is asked.
    if (platform::backend()->workspace().probe_process(pid) == ESRCH) {
      return std::unexpected(SessionError::semantic(
          {SemanticError::Kind::NotRunning, "pid " + std::to_string(pid) + " is not running"}));
    }
    last_error = std::move(state.error());
    clock_.sleep(kCaptureRetryPause);
  }
  return std::unexpected(SessionError::semantic(last_error.value_or(SemanticError{
      SemanticError::Kind::NoWindow, name + " did not expose an Accessibility window"})));
}

// Settles in one of two ways. With a mark from note_action and a watch, quiet_capture listens for
// notifications; otherwise the tree is reread every 35 ms and its revisions compared. `previous`
// is the revision before this observation, or none.
std::expected<SemanticState, SessionError> LocalAppSession::settled_capture(Run& run,
                                                                           std::optional<std::uint64_t> previous) {
  AppObservationState& app_state = state_for(run.key);
  // Taken even when it goes unused, so an old mark cannot steer a later observation.
  const auto mark = std::exchange(app_state.action_mark, std::nullopt);
  if (run.settle && mark && app_state.watch) {
    run.fresh_frame = true;
    return quiet_capture(run, app_state.watch, *mark);
  }
  auto state = capture_with_retry(run);
  if (!state || !run.settle) return state;
  const Instant began = clock_.now();
  std::uint64_t rev = state->revision();
  bool changed = !previous || rev != *previous;
  // A first read that equals the previous observation already counts as one match.
  int stable = changed ? 0 : 1;
  std::optional<SemanticState> earlier;
  // If the tree was A and the first read gives B, `changed` is set and rereads at about 35 and 70
  // ms that both give B end the loop. If it stays A, the loop goes on until 110 ms have passed, so
  // a late reaction can still be seen.
  while (true) {
    const bool loading = state->is_loading(earlier ? &*earlier : nullptr);
    const std::uint64_t t = elapsed_ms(began);
    if (!loading && !changed && t >= kQuietSettleMs) break;
    if (!loading && changed && stable >= kStableSamples) break;
    // Out of time the latest read is used as it is: after 900 ms, or 5000 ms while something is
    // loading.
    if (t >= (loading ? kLoadingSettleLimitMs : kSettleLimitMs)) break;
    clock_.sleep(kCaptureRetryPause);
    auto next = capture_with_retry(run);
    if (!next) return next;
    const std::uint64_t next_rev = next->revision();
    stable = next_rev == rev ? stable + 1 : 0;
    // Once set this stays set, so a tree that changes and then returns to its old form still needs
    // two matching rereads.
    changed = changed || !previous || next_rev != *previous;
    rev = next_rev;
    // The replaced capture is kept so that is_loading can see whether a progress bar moved.
    earlier = std::exchange(*state, std::move(*next));
  }
  return state;
}

// Returns once nothing was heard for `quiet`, at `limit`, on a stop or when the watch ended. The
// result does not say which, so callers test it with quiet_since and stopped(). Every new
// notification moves the quiet moment on.
platform::EventTally LocalAppSession::wait_for_quiet(const Run& run, platform::EventWatch& watch,
                                                    platform::EventTally tally,
                                                    platform::EventClock::time_point limit,
                                                    platform::EventClock::duration quiet) {
  auto beat = platform::EventClock::now() + kProgressBeat;
  while (!tally.ended && tally.last && !stopped()) {
    const auto now = platform::EventClock::now();
    const auto quiet_at = *tally.last + quiet;
    if (now >= quiet_at || now >= limit) break;
    if (now >= beat) {
      progress("waiting for " + run.app.display_name + " to settle");
      beat = now + kProgressBeat;
    }
    // Short looks, so a stop is heard soon.
    tally = wait_past(watch, tally.count, std::min({quiet_at, limit, now + kProgressBeat / 10}));
  }
  return tally;
}

// Lets the caller wrap a wait, for instance to do something around it. The wrapper must run the
// wait before it returns, because wait_past hands back what the wait stored.
void LocalAppSession::pass_wait(const std::function<void()>& wait) const {
  if (caller_.waiting) {
    caller_.waiting(wait);
  } else {
    wait();
  }
}

platform::EventTally LocalAppSession::wait_past(platform::EventWatch& watch, std::uint64_t seen,
                                               platform::EventClock::time_point until) {
  platform::EventTally tally;
  pass_wait([&] { tally = watch.wait_past(seen, until); });
  return tally;
}

// The watch is held here: another caller may renew the application's own meanwhile.
std::expected<SemanticState, SessionError> LocalAppSession::quiet_capture(const Run& run,
                                                                         std::shared_ptr<platform::EventWatch> held,
                                                                         const ActionMark& mark) {
  platform::EventWatch& watch = *held;
  const auto began = platform::EventClock::now();
  // The half second counts from the action, not from this call: 200 ms after it 300 ms are left,
  // and after 600 ms there is no wait at all.
  const auto first_by = std::max(began, mark.at + kFirstEventWindow);
  platform::EventTally tally = watch.tally();
  while (tally.count == mark.count && !tally.ended && !stopped() && platform::EventClock::now() < first_by) {
    tally = wait_past(watch, mark.count, std::min(first_by, platform::EventClock::now() + kProgressBeat / 10));
  }
  // No reaction in time: what is there now is the answer.
  if (tally.count == mark.count) return capture_with_retry(run);
  auto limit = began + std::chrono::milliseconds(kSettleLimitMs);
  for (;;) {
    // Each round has its own 150 ms, within the overall limit. An application still sending
    // notifications then goes to agreed_capture.
    const auto noisy_at = std::min(limit, platform::EventClock::now() + kNoisyAfter);
    tally = wait_for_quiet(run, watch, tally, noisy_at, kEarlyLook);
    std::optional<std::expected<SemanticState, SessionError>> early;
    // The count is noted before the tree is read, so a notification that arrives during the read
    // shows as a difference and the read is dropped.
    const auto early_after = tally.count;
    if (quiet_since(tally, kEarlyLook)) early = capture_with_retry(run);
    // Starts from a fresh tally, as the read above took time in which more may have arrived.
    tally = wait_for_quiet(run, watch, watch.tally(), noisy_at, kQuietAfterEvent);
    if (stopped()) return std::unexpected(SessionError::service("the observation was cancelled"));
    const bool quiet = quiet_since(tally, kQuietAfterEvent);
    // For a burst that ends at 0 ms, the tree is read at about 8 ms and stands if nothing more
    // came by 25 ms. If something came and quiet followed, or the early read failed, it is read
    // again. Without quiet, two reads have to agree.
    auto state = early && *early && quiet && tally.count == early_after ? std::move(*early)
                 : quiet                                      ? capture_with_retry(run)
                                                              : agreed_capture(run, limit);
    if (!state) return state;
    // No earlier capture is given, so a progress bar with a value does not count as loading here;
    // an empty one, a busy indicator or a "loading" label does.
    if (!state->is_loading(nullptr)) return state;
    // Still loading: its next notification (the page shown, the spinner gone) is waited for.
    limit = began + std::chrono::milliseconds(kLoadingSettleLimitMs);
    const auto seen = tally.count;
    while (tally.count == seen && !tally.ended && !stopped() && platform::EventClock::now() < limit) {
      tally = wait_past(watch, seen, std::min(limit, platform::EventClock::now() + kProgressBeat));
      progress(run.app.display_name + " is still loading");
    }
    // The watch ended, a stop was asked for or the five seconds ran out: the page is handed over
    // although it still looks loading. Otherwise the new notification starts another round.
    if (tally.count == seen) return state;
  }
}

std::expected<SemanticState, SessionError> LocalAppSession::agreed_capture(const Run& run,
                                                                          platform::EventClock::time_point limit) {
  auto state = capture_with_retry(run);
  // Compares neighbouring reads, so A, B, B ends at the second B. At the limit or on a stop the
  // latest read is returned without agreement.
  while (state && platform::EventClock::now() < limit && !stopped()) {
    pass_wait([this] { clock_.sleep(kCaptureRetryPause); });
    auto next = capture_with_retry(run);
    // A failed reread is returned as the error, even though an older read succeeded.
    if (!next) return next;
    const bool agreed = next->revision() == state->revision();
    state = std::move(next);
    if (agreed) break;
  }
  return state;
}

// Waits for what is left of 250 ms since settle_since, then forgets that time so the wait happens
// once.
void LocalAppSession::wait_out_settle_delay(AppObservationState& state, bool settle) {
  if (!settle || !state.settle_since) return;
  const Instant since = *state.settle_since;
  state.settle_since.reset();
  const auto passed = clock_.now() - since;
  // The clock stepped back, so how much has passed is unknown and the whole delay is waited.
  if (passed < std::chrono::nanoseconds::zero()) {
    clock_.sleep(kSettleDelay);
  } else if (passed < kSettleDelay) {
    // Rounded up so the wait does not fall short: with 100.3 ms passed, the 149.7 ms left become
    // 150.
    clock_.sleep(std::chrono::ceil<std::chrono::milliseconds>(kSettleDelay - passed));
  }
}

// Keeps one stream open per application and reuses it while the window's key stays the same. A
// failure to start or to deliver a frame marks the key as refused, and capture_frame then skips
// the stream until note_window sees another window.
std::optional<Frame> LocalAppSession::persistent_frame(Run& run) {
  AppObservationState& state = state_for(run.key);
  const ApplicationCaptureKey& key = run.capture_key;
  if (!state.persistent_capture || !(state.persistent_capture->key == key)) {
    // The stream of the old window is closed before the new one starts.
    state.persistent_capture.reset();
    auto started = PersistentApplicationCapture::start(run.pid, static_cast<double>(key.x), static_cast<double>(key.y),
                                                       static_cast<double>(key.width),
                                                       static_cast<double>(key.height));
    if (!started) {
      const std::string error = started.error().display();
      events::emit(kTarget, events::Level::Debug, "persistent application capture unavailable",
                   {{"key", key.debug_string()}, {"error", error}});
      diagnostics::line("capture_start_failed error=" + error);
      state.capture_refused_for = key;
      return std::nullopt;
    }
    state.persistent_capture.emplace(AppObservationState::HeldCapture{std::move(*started), key});
  }
  // Pixels only: the model view is made from them, and a PNG of the frame only if it is the model image.
  auto frame = state.persistent_capture->capture.next_frame_pixels(run.settle ? kSettledFrameWaitMs : kFrameWaitMs,
                                                                   run.settle);
  if (frame) return std::move(*frame);
  events::emit(kTarget, events::Level::Debug, "persistent application frame unavailable",
               {{"key", key.debug_string()}, {"error", frame.error().display()}});
  // A stream that failed to deliver is closed, so a later window starts with a new one.
  state.persistent_capture.reset();
  state.capture_refused_for = key;
  return std::nullopt;
}

// Goes through its sources in order: the screen region when popups are shown, a direct window
// capture after a reaction, the stream, a window capture by ID, and the screen region for a
// frontmost application. A source that fails passes on to the next, except the popup region, whose
// failure is final.
std::expected<Frame, SessionError> LocalAppSession::capture_frame(Run& run) {
  const platform::Rect& w = run.window;
  if (run.popups) {
    // A menu lies above every window: the screen there shows it and the window below.
    auto frame = capture_region(w.x, w.y, w.width, w.height);
    if (frame) return std::move(*frame);
    return std::unexpected(SessionError::capture(frame.error().display()));
  }
  // The stream's latest frame may have been taken before the reaction was drawn.
  if (const auto window_id = run.fresh_frame ? resolve_window_id(run.pid, w.x, w.y, w.width, w.height) : std::nullopt) {
    // If this fails the stream is still tried, with its own wait for a frame.
    if (auto frame = capture_window_pixels(*window_id, w.x, w.y, w.width, w.height)) return std::move(*frame);
  }
  if (!(state_for(run.key).capture_refused_for == run.capture_key)) {
    if (auto frame = persistent_frame(run)) return std::move(*frame);
  }
  if (const auto window_id = resolve_window_id(run.pid, w.x, w.y, w.width, w.height)) {
    if (auto frame = capture_window(*window_id, w.x, w.y, w.width, w.height)) return std::move(*frame);
  }
  // A region of the screen shows whatever is on top there, so it stands for the application only
  // when that is in front.
  if (apps::app_is_frontmost(run.app)) {
    if (auto frame = capture_region(w.x, w.y, w.width, w.height)) return std::move(*frame);
  }
  return std::unexpected(
      SessionError::capture(run.app.display_name + " has no coherent application-scoped background capture source"));
}

std::expected<ModelView, SessionError> LocalAppSession::model_view(const Run& run, Frame& frame) {
  // A frame that brings its own PNG is prepared from it and takes no part in the kept model.
  if (!frame.png.empty()) return frame.prepare_for_model(max_image_long_);
  auto& kept = state_for(run.key).kept_model;
  // The shared pointers are compared first, which spares the byte comparison when the frame is the
  // very same image. The logical size has to match too, or the kept view could belong to another
  // scale.
  if (kept && kept->logical_width == frame.logical_width && kept->logical_height == frame.logical_height &&
      (kept->pixels == frame.pixels || same_pixels(*kept->pixels, *frame.pixels))) {
    return kept->model;
  }
  // Dropped before encoding, so a failure leaves no view that belongs to older pixels.
  kept.reset();
  auto model = model_view_from_pixels(frame, max_image_long_);
  if (!model) return std::unexpected(SessionError::capture(model.error().display()));
  // Keeps a copy of the view, because assemble moves the PNG out of the one returned here.
  kept = AppObservationState::KeptModel{frame.pixels, frame.logical_width, frame.logical_height, *model};
  return std::move(*model);
}

// Asks whether the window is still the one the tree was read from, now that the picture is taken.
// Skipped when neither a change was awaited nor the window is new.
std::expected<void, SessionError> LocalAppSession::check_coherence(Run& run, const SemanticState& snapshot) {
  if (!run.settle && !run.window_new) return {};
  const auto coherence = semantic::window_coherence(snapshot);
  if (coherence == semantic::WindowCoherence::Same) return {};
  if (coherence == semantic::WindowCoherence::CannotTell) {
    // When the platform cannot tell, the tree is read once more; equal revision, frame and title
    // count as the same window.
    const auto again = SemanticState::capture_pid(run.pid, run.window_title);
    if (again && same_snapshot(*again, snapshot)) return {};
  }
  AppObservationState& state = state_for(run.key);
  state.invalidate_capture();
  // With the window forgotten and settling requested, the next run treats its window as new, waits
  // for it to settle and checks coherence again.
  state.observed_window.reset();
  state.settle_pending = true;
  return std::unexpected(SessionError::capture(
      run.app.display_name + " changed windows while Computer Use was capturing it; retry the scoped observation"));
}

// Prepares the state before the tree is read and returns the previous snapshot's revision, which
// settled_capture compares with.
std::optional<std::uint64_t> LocalAppSession::begin_observation(Run& run) {
  AppObservationState& state = state_for(run.key);
  // Comes first: another pid re-initialises the state, so what is read below belongs to this
  // process.
  state.bind_to_process(run.pid);
  // An ended watch reports nothing more, so it is dropped and a new one asked for.
  if (state.watch && state.watch->tally().ended) state.watch.reset();
  if (!state.watch) state.watch = platform::backend()->events().watch(run.pid);
  std::optional<std::uint64_t> previous;
  if (state.semantic_snapshot) previous = state.semantic_snapshot->revision();
  saturating_increment(state.observation_count);
  // The old token is gone from here on; a run that fails leaves the state without one, and
  // assemble sets the next.
  state.observation_token.reset();
  // Taken and cleared in one step, so a request to settle serves one observation.
  run.settle = std::exchange(state.settle_pending, false);
  run.window_title = state.chosen_window;
  wait_out_settle_delay(state, run.settle);
  return previous;
}

namespace {

// Whether a look found the application's tree, or failed for another reason
// than a tree still being built: one that does not answer yet, shows no
// window yet, or a browser's skeleton without its page. (A process that never
// joined the accessibility bus was given its time to join by the platform.)
bool tree_answered(std::int32_t pid, const std::expected<SemanticState, SessionError>& look) {
  if (!look) {
    const auto kind = look.error().semantic_kind();
    return look.error().kind() != SessionError::Kind::Semantic ||
           (kind != SemanticError::Kind::NotResponding && kind != SemanticError::Kind::NoWindow);
  }
  const auto page = [](const semantic::SemanticNode& n) { return n.role == "AXWebArea"; };
  return std::ranges::any_of(look->nodes, page) || !platform::backend()->accessibility().hidden_tree_cause(pid);
}

}  // namespace

std::expected<SemanticState, SessionError> LocalAppSession::capture_launched(Run& run,
                                                                              std::optional<std::uint64_t> previous) {
  auto look = settled_capture(run, previous);
  AppObservationState& state = state_for(run.key);
  if (!state.launched_at) return look;
  // Applications join the accessibility bus, show their windows and build
  // their trees some time after their process starts (a browser its page).
  while (!tree_answered(run.pid, look) && clock_.now() - *state.launched_at < launch_wait_ && !stopped()) {
    progress("waiting for " + run.app.display_name + " to show its accessibility tree");
    pass_wait([this] { clock_.sleep(kLaunchedLookPause); });
    look = settled_capture(run, previous);
  }
  state.launched_at.reset();
  return look;
}

std::expected<SemanticState, SessionError> LocalAppSession::reopen_and_capture(Run& run, const SessionError& first) {
  events::emit(kTarget, events::Level::Info, "Computer Use target has no observable window; requesting app reopen",
               {{"app", run.app.id}, {"error", first.display()}});
  auto reopened = apps::reopen_app(run.app, false);
  if (!reopened) return std::unexpected(SessionError::app(reopened.error()));
  run.app = std::move(*reopened);
  if (!run.app.pid) return std::unexpected(SessionError::no_app_state(run.app.display_name));
  // The reopened application may run under another pid and key, so both are renewed and the state
  // bound before the next capture.
  run.pid = *run.app.pid;
  run.key = apps::app_key(run.app);
  state_for(run.key).bind_to_process(run.pid);
  clock_.sleep(kReopenPause);
  // No previous revision is passed, so when settling is asked for without a mark the first read
  // counts as changed and needs two matching rereads.
  auto snapshot = settled_capture(run, std::nullopt);
  if (!snapshot) {
    events::emit(kTarget, events::Level::Warn, "Computer Use app reopen did not restore an observable window",
                 {{"app", run.app.id}, {"initial_error", first.display()}, {"error", snapshot.error().display()}});
  }
  return snapshot;
}

// Turns a missing or silent accessibility tree into an observation of the picture alone, when the
// fallback is on. Other errors pass through unchanged, and so does the original error when no
// image-only state can be made.
std::expected<SemanticState, SessionError> LocalAppSession::image_only_or(const Run& run, SessionError error) {
  if (!image_only_fallback_ || error.kind() != SessionError::Kind::Semantic) return std::unexpected(std::move(error));
  std::string cause;
  switch (error.semantic_kind()) {
    case SemanticError::Kind::NoApplication: cause = "is not on the accessibility bus"; break;
    case SemanticError::Kind::NotResponding: cause = "does not answer accessibility requests"; break;
    case SemanticError::Kind::NoWindow: cause = "shows no window in its accessibility tree"; break;
    default: return std::unexpected(std::move(error));
  }
  // A cause the platform can name replaces the general one chosen above.
  auto state = image_only(run, platform::backend()->accessibility().hidden_tree_cause(run.pid).value_or(cause));
  if (!state) return std::unexpected(std::move(error));
  return std::move(*state);
}

std::optional<SemanticState> LocalAppSession::image_only(const Run& run, const std::string& cause) {
  const std::string who = run.app.display_name + " (pid " + std::to_string(run.pid) + ") ";
  return SemanticState::image_only_of(
      run.pid, "Image only: " + who + cause + "; act on the image by x and y (click, scroll, drag), or type text and press keys.");
}

void LocalAppSession::image_only_when_hidden(const Run& run, SemanticState& snapshot) {
  // A browser's skeleton (its window and a few buttons, no page) reads as a
  // tree; what it hides is the page the agent came for.
  if (!image_only_fallback_) return;
  // A web page in the tree means nothing essential is hidden, so the platform is not asked.
  if (std::ranges::any_of(snapshot.nodes, [](const semantic::SemanticNode& n) { return n.role == "AXWebArea"; })) return;
  const auto cause = platform::backend()->accessibility().hidden_tree_cause(run.pid);
  if (!cause) return;
  if (auto image = image_only(run, *cause)) snapshot = std::move(*image);
}

// Compares this window's key with the last one. The key holds position and size, so a moved window
// is new as well. The stream, the token and the refusal belonged to the old window and are
// dropped; `window_new` makes check_coherence look.
void LocalAppSession::note_window(Run& run) {
  AppObservationState& state = state_for(run.key);
  run.window_new = !state.observed_window || !(*state.observed_window == run.capture_key);
  if (!run.window_new) return;
  state.observation_token.reset();
  state.persistent_capture.reset();
  state.capture_refused_for.reset();
  state.observed_window = run.capture_key;
  saturating_increment(state.window_changes);
}

// Builds the answer and stores what later actions need. The snapshot must already have its IDs
// from observe_region, as the control list and the stored nodes are taken from it.
AppObservation LocalAppSession::assemble(Run& run, SemanticState snapshot, const Frame& frame, ModelView model,
                                         std::string text) {
  AppObservation obs;
  // The PNG is hashed and made into the data URL before it is moved out below.
  obs.revision = observation_revision(snapshot.revision(), model.png);
  obs.screenshot_data_url = model.data_url();
  obs.width = model.width;
  obs.height = model.height;
  // The first flag marks a modal sheet or dialog scope, the second an incomplete snapshot.
  if (!snapshot.composite_input_scope_unverified && !snapshot.snapshot_incomplete) {
    // When no list can be made, controls_complete is not set, so the caller does not take an empty
    // list for a complete one.
    if (auto controls = semantic::control_list(snapshot.nodes)) {
      obs.controls = std::move(*controls);
      obs.controls_complete = true;
    }
  }
  obs.indexed_target_projection = semantic::indexed_target_projection(snapshot);
  obs.observation_diagnostic = observation_notice(semantic::metadata_reasons(snapshot));
  obs.text = std::move(text);
  if (obs.observation_diagnostic) obs.text += "\n" + *obs.observation_diagnostic;
  obs.observation_token = new_uuid_v4();
  obs.controls_scope = "observed_window";

  AppObservationState& state = state_for(run.key);
  state.observation_token = obs.observation_token;
  state.last_revision = obs.revision;
  // Enough to carry a point of the image to the screen: with an image 800 wide, a window 1600 wide
  // and its left edge at 100, image x 400 is screen x 900.
  state.projection = {static_cast<float>(model.width), static_cast<float>(model.height), frame.logical_width,
                      frame.logical_height, static_cast<float>(run.window.x), static_cast<float>(run.window.y)};
  // Moved last, after everything above that reads it.
  state.semantic_snapshot = std::move(snapshot);
  obs.png = std::move(model.png);
  return obs;
}

SessionResult<AppObservation> LocalAppSession::run_pipeline(const AppInfo& app, bool disable_diff, bool allow_retry) {
  const Instant start = clock_.now();
  if (apps::session_is_locked()) return std::unexpected(SessionError::session_locked());
  if (!app.pid) progress("launching " + app.display_name);
  const apps::Pause pause = [this](std::chrono::milliseconds d) {
    if (stopped()) return false;
    // The launch tool's clock is the real one, as the wait's limit.
    pass_wait([d] { std::this_thread::sleep_for(d); });
    return !stopped();
  };
  auto running = apps::ensure_app_running(app, launch_wait_, pause);
  if (!running) return std::unexpected(SessionError::app(running.error()));
  Run run;
  run.app = std::move(*running);
  Marks marks;
  marks.running = elapsed_ms(start);
  if (!run.app.pid) return std::unexpected(SessionError::no_app_state(run.app.display_name));
  run.pid = *run.app.pid;
  run.key = apps::app_key(run.app);
  if (!app.pid) state_for(run.key).launched_at = start;

  const std::optional<std::uint64_t> previous = begin_observation(run);
  auto snapshot = capture_launched(run, previous);
  if (!snapshot && is_missing_window(snapshot.error())) snapshot = reopen_and_capture(run, snapshot.error());
  if (!snapshot) snapshot = image_only_or(run, std::move(snapshot.error()));
  if (!snapshot) return std::unexpected(snapshot.error());
  image_only_when_hidden(run, *snapshot);
  if (auto kept = keep_window_choice(run, *snapshot); !kept) return std::unexpected(kept.error());

  marks.semantic = elapsed_ms(start);
  const auto window = snapshot->observed_window_frame();
  if (!window) {
    return std::unexpected(SessionError::semantic(
        {SemanticError::Kind::NoWindow, snapshot->app_label + " has no visible Accessibility window frame"}));
  }
  run.window = *window;
  if (const auto area = area_with_popups(run.pid, run.window)) {
    run.window = *area;
    run.popups = true;
  }
  run.capture_key = ApplicationCaptureKey::of_window(run.pid, run.window);
  note_window(run);

  auto frame = capture_frame(run);
  if (!frame) return std::unexpected(frame.error());
  if (const auto checked = check_frame(*frame); !checked) {
    return std::unexpected(SessionError::capture(checked.error()));
  }
  if (auto coherent = check_coherence(run, *snapshot); !coherent) {
    if (!allow_retry) return std::unexpected(coherent.error());
    events::emit(kTarget, events::Level::Debug,
                 "Computer Use window changed during snapshot; retrying coherent observation", {{"app", run.app.id}});
    return run_pipeline(run.app, disable_diff, false);
  }

  marks.capture = elapsed_ms(start);
  auto model = model_view(run, *frame);
  if (!model) return std::unexpected(model.error());
  emit_capture_diagnostics(run.app, *frame);
  marks.model_view = elapsed_ms(start);
  std::string text = snapshot->image_only ? image_only_text(*snapshot)
                                          : state_for(run.key).tracker.observe_region(*snapshot, disable_diff);
  marks.render = elapsed_ms(start);

  AppObservation obs = assemble(run, std::move(*snapshot), *frame, std::move(*model), std::move(text));
  last_timing_ = marks.timing(elapsed_ms(start));
  report_timing(run.app, *last_timing_);
  obs.is_frontmost = apps::app_is_frontmost(run.app);
  obs.app = std::move(run.app);
  return obs;
}

}  // namespace cua
