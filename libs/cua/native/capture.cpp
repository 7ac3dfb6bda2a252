// The persistent application stream behind the bqx_sck_ boundary. The stream
// delivers samples on its own thread; callers copy them out on theirs. Both
// meet in FrameExchange under one mutex and condition variable.
#include "cua/native/capture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "cua/platform/backend.h"
#include "cua/utf8.h"
#include "screen/numeric.h"

namespace p = cua::platform;

namespace {

// Applies to each waiting step of open() separately, enumerating content and then starting the
// stream, so the two together are allowed 1.6 s.
constexpr std::chrono::milliseconds kStepTimeout{800};
constexpr std::chrono::microseconds kMinimumFrameInterval{1'000'000 / 30};

// The latest sample and the generations, shared with the stream's handlers so
// that a sample or stop notice arriving late never reaches freed state.
class FrameExchange {
 public:
  using Buffer = std::shared_ptr<const p::PixelBuffer>;

  // Only the newest sample is kept: a slow caller skips frames, and the generation still counts
  // each delivery.
  void deliver(Buffer sample) {
    // Declared outside the locked scope because dropping the last reference may free a whole
    // image, which would hold up callers of take().
    Buffer previous;
    {
      std::lock_guard lock(mutex_);
      previous = std::exchange(latest_frame_, std::move(sample));
      ++latest_generation_;
      changed_.notify_all();
    }
    // `previous` is released here, outside the lock.
  }

  // The last frame stays in place, so take() can still hand it out after the stream has stopped.
  void stop_with_error(std::string description) {
    std::lock_guard lock(mutex_);
    stream_error_ = std::move(description);
    changed_.notify_all();
  }

  // The suitable sample, or the status that says why there is none.
  std::expected<Buffer, std::int32_t> take(std::chrono::milliseconds timeout, bool require_newer) {
    // Fixed before locking, so time spent waiting for the mutex counts against the timeout too.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    // With require_newer, a frame already taken does not count: after taking generation 3, the
    // caller waits until 4 is delivered. Without it, the same frame may be returned repeatedly.
    const auto suitable = [&] {
      return latest_frame_ && (!require_newer || delivered_generation_ < latest_generation_);
    };
    // The predicate covers spurious wakeups and is checked before any waiting, so a timeout of 0
    // is a plain poll.
    if (!changed_.wait_until(lock, deadline, [&] { return suitable() || stream_error_.has_value(); })) {
      return std::unexpected(BQX_SCK_TIMED_OUT);
    }
    // A suitable frame wins over a recorded stop; the stop is reported only when there is nothing
    // to hand out.
    if (!suitable()) return std::unexpected(BQX_SCK_STREAM_STOPPED);
    // Updated even when require_newer is false, so a later call asking for a newer frame will not
    // get this one again.
    delivered_generation_ = latest_generation_;
    return latest_frame_;
  }

 private:
  // Guards all the fields below.
  std::mutex mutex_;
  std::condition_variable changed_;
  Buffer latest_frame_;
  std::uint64_t latest_generation_ = 0;
  std::uint64_t delivered_generation_ = 0;
  std::optional<std::string> stream_error_;
};

std::string error_text(const std::optional<std::string>& description, const char* fallback) {
  if (!description) return fallback;
  if (!cua::is_valid_utf8(*description)) return "ScreenCaptureKit error";
  return *description;
}

// A timeout takes precedence over any description the failure carries.
std::string failure_text(const p::StreamFailure& failure, const char* timed_out, const char* fallback) {
  return failure.timed_out ? timed_out : error_text(failure.description, fallback);
}

// Example: 100 x 100 rectangles at (0, 0) and (60, 50) overlap by 40 x 50, giving 2000.
double intersection_area(const p::Rect& a, const p::Rect& b) {
  const double width = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const double height = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  // Disjoint rectangles give negative extents, and two of them would multiply to a positive area.
  // The negated tests also turn NaN into 0.
  if (!(width > 0.0) || !(height > 0.0)) return 0.0;  // null or empty
  return width * height;
}

// The display with the largest overlap; the first of equals.
const p::ShareableDisplay* display_for(const std::vector<p::ShareableDisplay>& displays, const p::Rect& rect) {
  // Stays null when nothing overlaps, since an area must exceed 0 to be chosen. The result points
  // into `displays`, which must outlive it.
  const p::ShareableDisplay* best = nullptr;
  double best_area = 0.0;
  for (const auto& display : displays) {
    const double area = intersection_area(display.frame, rect);
    if (area > best_area) {
      best = &display;
      best_area = area;
    }
  }
  return best;
}

// One pixel per point, rounded half away from zero and at least 1: 640.5 gives 641, 0.3 gives 1.
std::uint32_t stream_side(double points) {
  return std::max<std::uint32_t>(cua::screen::saturating_truncate<std::uint32_t>(std::round(points * 1.0)), 1);
}

p::StreamConfiguration configuration_for(const p::Rect& rect, const p::ShareableDisplay& display) {
  p::StreamConfiguration c;
  // The source rectangle is relative to the display's origin: a window at x = 2000 on a display
  // starting at x = 1920 gets x = 80.
  c.source_rect = {rect.x - display.frame.x, rect.y - display.frame.y, rect.width, rect.height};
  c.width = stream_side(rect.width);
  c.height = stream_side(rect.height);
  c.pixel_format = 0x42475241;  // 'BGRA'
  c.queue_depth = 3;
  c.minimum_frame_interval = kMinimumFrameInterval;
  c.shows_cursor = false;
  c.captures_audio = false;
  return c;
}

// Allocated with malloc because bqx_sck_error_free releases it with free; null when memory runs
// out.
char* copy_message(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace

struct BQXPersistentCapture {
  std::shared_ptr<p::Backend> backend;  // keeps the stream's facility alive
  std::shared_ptr<FrameExchange> frames = std::make_shared<FrameExchange>();
  // Declared last so that it is destroyed first, while the backend is still held.
  std::unique_ptr<p::Stream> stream;

  // Also runs when open() fails after creating the stream, so a half-opened capture is stopped as
  // well.
  ~BQXPersistentCapture() {
    if (stream) stream->stop();
  }

  // Needs `backend` to be set first. Each step returns its own message and leaves cleanup to the
  // destructor.
  std::expected<void, std::string> open(std::int32_t pid, const p::Rect& requested) {
    auto content = backend->screen_capture().shareable_content(kStepTimeout);
    if (!content) {
      return std::unexpected(failure_text(content.error(), "Timed out enumerating ScreenCaptureKit applications",
                                          "No shareable content"));
    }
    const bool shareable = std::ranges::any_of(content->applications, [&](const auto& a) { return a.pid == pid; });
    if (!shareable) return std::unexpected("The requested application is unavailable to ScreenCaptureKit");

    // Sides of at most 1, or NaN, become 1, so an empty window can still overlap a display.
    const p::Rect rect{requested.x, requested.y, requested.width > 1.0 ? requested.width : 1.0,
                       requested.height > 1.0 ? requested.height : 1.0};
    const p::ShareableDisplay* display = display_for(content->displays, rect);
    if (display == nullptr) return std::unexpected("The application window is not on a shareable display");

    stream = backend->screen_capture().create_stream({display->display_id, {pid}}, configuration_for(rect, *display));
    if (!stream) return std::unexpected("Could not attach application stream output");
    // Handlers are attached before the start so that the first samples have somewhere to go.
    if (auto attached = stream->add_screen_output(handlers()); !attached) {
      return std::unexpected(error_text(attached.error().description, "Could not attach application stream output"));
    }
    if (auto started = stream->start(kStepTimeout); !started) {
      return std::unexpected(failure_text(started.error(), "Timed out starting ScreenCaptureKit application stream",
                                          "ScreenCaptureKit error"));
    }
    return {};
  }

  p::StreamHandlers handlers() const {
    return {
        [exchange = frames](std::shared_ptr<const p::PixelBuffer> sample) {
          // A null sample would replace the last good frame and advance the generation.
          if (sample) exchange->deliver(std::move(sample));
        },
        [exchange = frames](std::string description) { exchange->stop_with_error(std::move(description)); },
    };
  }
};

extern "C" {

// Returns null on failure, with a message the caller frees through bqx_sck_error_free if error_out
// was given. On success error_out is left untouched.
BQXPersistentCapture* bqx_sck_application_capture_create(int32_t pid, double x, double y, double width,
                                                         double height, char** error_out) {
  auto capture = std::make_unique<BQXPersistentCapture>();
  capture->backend = p::backend();
  auto opened = capture->open(pid, {x, y, width, height});
  if (!opened) {
    if (error_out != nullptr) *error_out = copy_message(opened.error());
    return nullptr;
  }
  return capture.release();
}

// The outputs are written only on success, and the caller frees the bytes with bqx_sck_bytes_free.
// Copying happens outside the exchange's lock, with `taken` keeping the buffer alive.
int32_t bqx_sck_capture_copy_frame(BQXPersistentCapture* capture, uint32_t timeout_ms, bool require_newer,
                                   uint8_t** bytes_out, size_t* length_out, uint32_t* width_out,
                                   uint32_t* height_out) {
  if (capture == nullptr || bytes_out == nullptr || length_out == nullptr || width_out == nullptr ||
      height_out == nullptr) {
    return BQX_SCK_INVALID_ARGUMENT;
  }
  auto taken = capture->frames->take(std::chrono::milliseconds(timeout_ms), require_newer);
  if (!taken) return taken.error();
  const p::PixelBuffer& sample = **taken;

  // A buffer whose rows do not hold its pixels cannot be read: the lock fails.
  const std::size_t row = std::size_t{sample.width} * 4;
  // Rows may be padded: width 100 needs 400 bytes per row, so a stride of 448 and height 10
  // require 4480 source bytes and yield 4000 packed ones.
  if (sample.bytes_per_row < row || sample.bytes.size() < std::size_t{sample.bytes_per_row} * sample.height) {
    return BQX_SCK_LOCK_FAILED;
  }
  const std::size_t length = row * sample.height;
  // malloc(0) may return null, which would look like a failed allocation, so an empty image still
  // gets one byte.
  auto* bytes = static_cast<std::uint8_t*>(std::malloc(length == 0 ? 1 : length));
  if (bytes == nullptr) return BQX_SCK_ALLOCATION_FAILED;
  for (std::uint32_t y = 0; row != 0 && y < sample.height; ++y) {
    std::memcpy(bytes + y * row, sample.bytes.data() + std::size_t{y} * sample.bytes_per_row, row);
  }
  *bytes_out = bytes;
  *length_out = length;
  *width_out = sample.width;
  *height_out = sample.height;
  return BQX_SCK_FRAME_COPIED;
}

// Stops the stream through the destructor; null is ignored. No other call may still be using the
// capture.
void bqx_sck_capture_destroy(BQXPersistentCapture* capture) { delete capture; }

void bqx_sck_bytes_free(uint8_t* bytes) { std::free(bytes); }

void bqx_sck_error_free(char* error) { std::free(error); }

}  // extern "C"
