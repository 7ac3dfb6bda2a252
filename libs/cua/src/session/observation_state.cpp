// The per-application state of the local session, the capture key, and the
// small pure pieces of an observation (frame checks, revision, notice).
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <thread>

#include "cua/hashes.h"
#include "cua/local_session.h"
#include "cua/native/capture.h"
#include "session/app_state.h"

namespace cua {

namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

constexpr std::string_view kNoticeText =
    "Observation metadata status [observation_only]: observed_window semantic selectors unavailable because "
    "metadata is incomplete. These aggregated observation reasons are not an input result or an OS permission "
    "decision. This notice alone is not an action denial; authorized numeric-index or coordinate operations "
    "still require their own target checks. An actual action denial must not be bypassed by switching input "
    "methods. Reasons: ";

// Half away from zero; a non-finite value gives 0, values beyond i64 saturate.
std::int64_t round_point(double v) {
  // Casting a non-finite or out-of-range double to an integer is undefined behaviour, so these
  // cases leave before the cast. The limit 2^63 is exactly representable as a double while the
  // largest i64 is not, hence the >= comparison. In range, 2.5 gives 3 and -2.5 gives -3.
  if (!std::isfinite(v)) return 0;
  const double r = std::round(v);
  if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

bool positive_finite(float v) { return std::isfinite(v) && v > 0; }

}  // namespace

// Rounding to whole points lets tiny frame jitter map to the same key: x of 10.2 and 10.4 both
// become 10, while 10.6 becomes 11.
ApplicationCaptureKey ApplicationCaptureKey::of_window(std::int32_t pid, const platform::Rect& frame) {
  return {pid, round_point(frame.x), round_point(frame.y), round_point(frame.width), round_point(frame.height)};
}

std::string ApplicationCaptureKey::debug_string() const {
  return "ApplicationCaptureKey { pid: " + std::to_string(pid) + ", x: " + std::to_string(x) +
         ", y: " + std::to_string(y) + ", width: " + std::to_string(width) + ", height: " + std::to_string(height) +
         " }";
}

PipelineClock PipelineClock::system() {
  return {[] { return MonotonicClock::now(); }, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

AppObservationState::~AppObservationState() {
  persistent_capture.reset();
  release_synthetic_focus();
}

// Safe to repeat: once the optional is reset, a second call returns at once, so rebinding and the
// destructor can both use it. The pid and window number must be read before the reset.
void AppObservationState::release_synthetic_focus() {
  if (!synthetic_focus) return;
  bqx_synthetic_focus_deactivate(synthetic_focus->pid, synthetic_focus->window_number);
  synthetic_focus.reset();
}

// Rebinding to the same pid keeps everything; a new pid drops what was learned about the old
// process.
void AppObservationState::bind_to_process(std::int32_t pid) {
  if (bound_process == pid) return;
  // A focus already held for the incoming pid survives. With 100 bound and a focus held for 200,
  // binding 200 keeps that focus.
  if (synthetic_focus && synthetic_focus->pid != pid) release_synthetic_focus();
  bound_process = pid;
  tracker = semantic::SemanticTracker{};
  semantic_snapshot.reset();
  settle_pending = false;
  observation_token.reset();
  settle_since.reset();
  observed_window.reset();
  capture_refused_for.reset();
  persistent_capture.reset();
  watch.reset();
  action_mark.reset();
}

// Drops only the capture side and the token handed out with it; the binding, tracker and semantic
// snapshot stay usable.
void AppObservationState::invalidate_capture() {
  observation_token.reset();
  persistent_capture.reset();
  capture_refused_for.reset();
}

void AppObservationState::reset_after_failure(Instant now) {
  semantic_snapshot.reset();
  observation_token.reset();
  // The indexes stay: an index the agent remembers must not name another element after a failed look.
  settle_pending = true;
  settle_since = now;
}

std::expected<void, std::string> check_frame(const Frame& frame) {
  // Pixels captured here have no PNG yet (it is encoded with the model view): their
  // geometry is what there is to check, and nothing needs decoding.
  if (frame.pixels && frame.png.empty()) {
    if (frame.width == 0 || frame.height == 0 || frame.pixels->width != frame.width ||
        frame.pixels->height != frame.height || !positive_finite(frame.logical_width) ||
        !positive_finite(frame.logical_height) || !positive_finite(frame.scale)) {
      return std::unexpected("capture returned an empty frame or invalid geometry");
    }
    return {};
  }
  // Reached when a PNG exists or when there are no pixels. If both are present, the PNG is what
  // gets checked and the pixels are ignored.
  if (frame.png.empty() || frame.width == 0 || frame.height == 0 || !positive_finite(frame.logical_width) ||
      !positive_finite(frame.logical_height) || !positive_finite(frame.scale)) {
    return std::unexpected("capture returned an empty frame or invalid geometry");
  }
  // The size test comes first so that std::equal cannot read past a buffer shorter than the eight
  // signature bytes.
  if (frame.png.size() < kPngSignature.size() ||
      !std::equal(kPngSignature.begin(), kPngSignature.end(), frame.png.begin())) {
    return std::unexpected("capture returned invalid PNG bytes");
  }
  const auto decoded = check_png(frame.png);
  if (!decoded) return std::unexpected("capture returned invalid image bytes: " + decoded.error());
  // The decoded size is authoritative here: an 800x600 image whose metadata says 1600x1200 is
  // refused, even though both sizes are valid by themselves.
  if (decoded->width != frame.width || decoded->height != frame.height) {
    return std::unexpected("capture pixel dimensions do not match frame metadata");
  }
  return {};
}

// Mixes both inputs, so a change in either the semantic state or the image bytes is meant to show
// as a new revision. With an empty png, only the semantic revision varies the result.
std::uint64_t observation_revision(std::uint64_t semantic_revision, std::span<const std::uint8_t> png) {
  SipHasher13 h;
  h.write_u64_le(semantic_revision);
  h.write_u64_le(png.size());
  h.write(png);
  return h.finish();
}

// No reasons means no notice at all, rather than text ending in an empty list. Reasons keep their
// order and duplicates: {"a", "b"} ends the notice with "Reasons: a, b".
std::optional<std::string> observation_notice(const std::vector<std::string>& reasons) {
  if (reasons.empty()) return std::nullopt;
  std::string notice(kNoticeText);
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    if (i > 0) notice += ", ";
    notice += reasons[i];
  }
  return notice;
}

}  // namespace cua
