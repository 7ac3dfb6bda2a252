// Shareable content and the capture stream: a real thread delivering frames.
#include <cmath>
#include <cstring>
#include <thread>

#include "facilities.h"
#include "render.h"

namespace sim {
namespace {

// Delivers frames from a thread of its own, which start creates and stop joins. The handlers are
// called on that thread, so add_screen_output must have succeeded before start: run calls on_frame
// without testing it. Filter, configuration and handlers are read there without a lock and must
// not change while it runs. The shared Desktop stays alive as long as the stream does.
class SimStream : public p::Stream {
 public:
  SimStream(std::shared_ptr<Desktop> d, p::ContentFilter filter, p::StreamConfiguration config)
      : d_(std::move(d)), filter_(std::move(filter)), config_(config) {}
  // Destroying a std::thread that is still joinable ends the process, so the thread is joined
  // before the members go.
  ~SimStream() override { stop(); }

  std::expected<void, p::StreamFailure> add_screen_output(p::StreamHandlers handlers) override {
    if (!handlers.on_frame) return std::unexpected(p::StreamFailure{false, std::nullopt});
    handlers_ = std::move(handlers);
    return {};
  }

  std::expected<void, p::StreamFailure> start(std::chrono::milliseconds) override {
    const auto scene = d_->scene();
    if (!scene) return std::unexpected(p::StreamFailure{false, "The simulated desktop is unavailable"});
    if (!scene->permissions.screen_recording) {
      return std::unexpected(p::StreamFailure{false, "The user declined TCCs for application, window, display capture"});
    }
    if (find_display(*scene) == nullptr) {
      return std::unexpected(p::StreamFailure{false, "The display is unavailable"});
    }
    // These sizes fix the frame buffer, so they are bounded here, before the thread allocates one
    // for each frame.
    if (config_.width == 0 || config_.height == 0 || config_.width > kMaxCanvasSide ||
        config_.height > kMaxCanvasSide) {
      return std::unexpected(p::StreamFailure{false, "Invalid stream configuration"});
    }
    // A thread that has returned on its own stays joinable until stop joins it, so a stream that
    // ended itself is refused here too. As stopping_ is never cleared, a stream object serves for
    // one run.
    if (thread_.joinable()) return std::unexpected(p::StreamFailure{false, "The stream is already running"});
    thread_ = std::thread([this] { run(); });
    return {};
  }

  void stop() override {
    {
      // Set under the mutex so that run cannot test the flag, miss the notification and then sleep
      // a full interval. The lock is released before the join because run needs it to wake. A
      // handler must not call this, as a thread cannot join itself.
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  const Display* find_display(const Scene& s) const {
    for (const auto& d : s.displays) {
      if (d.id == filter_.display_id) return &d;
    }
    return nullptr;
  }

  // One frame of the filtered apps' windows inside the source rectangle.
  std::shared_ptr<p::PixelBuffer> render(const Scene& s) const {
    const Display* display = find_display(s);
    if (display == nullptr) return nullptr;
    // The source rectangle is relative to the display: on one that starts at x 1440, a source x of
    // 100 means 1540 in the scene. Sides are raised to at least 1 so that the scale never divides
    // by zero.
    const p::Rect area{display->frame.x + config_.source_rect.x, display->frame.y + config_.source_rect.y,
                       std::max(config_.source_rect.width, 1.0), std::max(config_.source_rect.height, 1.0)};
    // Pixels per point, taken from the width alone: 800 pixels over 400 points gives 2.
    const double scale = config_.width / area.width;
    auto frame = std::make_shared<p::PixelBuffer>();
    frame->width = config_.width;
    frame->height = config_.height;
    frame->bytes_per_row = config_.width * 4;
    frame->bytes.assign(static_cast<std::size_t>(frame->bytes_per_row) * frame->height, 0);
    // Each application is drawn separately and copied over the ones before it, so where they
    // overlap the order of the pids decides, not the window order. Pixels that none of them covers
    // stay zero, which is fully transparent.
    for (std::int32_t pid : filter_.application_pids) {
      const Canvas c = render_area(s, area, scale, unix_now_ms(), AreaFilter{pid, std::nullopt});
      blend(c, *frame);
    }
    return frame;
  }

  // Copies the canvas's opaque pixels into the frame.
  static void blend(const Canvas& c, p::PixelBuffer& f) {
    // The canvas has its own size, so the copy is limited to what both buffers hold.
    const std::uint32_t w = std::min(c.width, f.width), h = std::min(c.height, f.height);
    for (std::uint32_t y = 0; y < h; ++y) {
      const std::uint8_t* src = c.bgra.data() + static_cast<std::size_t>(y) * c.bytes_per_row;
      std::uint8_t* dst = f.bytes.data() + static_cast<std::size_t>(y) * f.bytes_per_row;
      for (std::uint32_t x = 0; x < w; ++x) {
        // The fourth byte is alpha. Any non-zero alpha replaces the whole pixel; nothing is mixed.
        if (src[x * 4 + 3] != 0) std::memcpy(dst + x * 4, src + x * 4, 4);
      }
    }
  }

  void run() {
    std::shared_ptr<const p::PixelBuffer> last;  // frames are immutable once delivered
    std::uint32_t delivered = 0;
    // The configured interval can only slow the stream down: 33333 microseconds caps it at about
    // 30 frames a second.
    const auto interval = std::max(config_.minimum_frame_interval, std::chrono::microseconds(33333));
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        // The wait is zero until a frame has been delivered, so the first one goes out without
        // delay. The predicate is tested even then, so a stop request ends the loop in that phase
        // too.
        if (wake_.wait_for(lock, delivered == 0 ? std::chrono::microseconds(0) : interval,
                           [this] { return stopping_; })) {
          return;
        }
      }
      // The scene is fetched anew each round, so state changes show up in a running stream, and an
      // unreadable state or a vanished display costs only that round.
      const auto scene = d_->scene();
      if (!scene || scene->faults.stream_mode == "never") continue;
      std::shared_ptr<const p::PixelBuffer> frame = render(*scene);
      if (!frame) continue;
      if (scene->faults.stream_mode == "changes" && last && frame->bytes == last->bytes) continue;
      // Kept before the move below empties frame. Both pointers share one buffer, so "changes"
      // mode compares with the last delivered frame without a copy.
      last = frame;
      handlers_.on_frame(std::move(frame));
      ++delivered;
      // Zero means no limit. With a limit of 3, on_stop follows the third frame and the thread
      // ends.
      if (scene->faults.stream_stop_after_frames != 0 && delivered >= scene->faults.stream_stop_after_frames) {
        if (handlers_.on_stop) {
          handlers_.on_stop(scene->faults.stream_stop_error.empty() ? "The stream was stopped by the system"
                                                                    : scene->faults.stream_stop_error);
        }
        return;
      }
    }
  }

  std::shared_ptr<Desktop> d_;
  p::ContentFilter filter_;
  p::StreamConfiguration config_;
  p::StreamHandlers handlers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

std::expected<p::ShareableContent, p::StreamFailure> SimScreenCapture::shareable_content(
    std::chrono::milliseconds timeout) {
  const auto scene = d_.scene();
  if (!scene) return std::unexpected(p::StreamFailure{false, "The simulated desktop is unavailable"});
  // Tested before the permission, so a simulated timeout wins over a declined one. It blocks for
  // the caller's full timeout and is the one failure here with the first field set to true.
  if (scene->faults.stream_content_timeout) {
    std::this_thread::sleep_for(timeout);
    return std::unexpected(p::StreamFailure{true, std::nullopt});
  }
  if (!scene->permissions.screen_recording) {
    return std::unexpected(p::StreamFailure{false, "The user declined TCCs for application, window, display capture"});
  }
  p::ShareableContent content;
  const auto now = unix_now_ms();
  for (const auto& a : scene->applications) {
    // app_is_up is false for an application without a pid, which is what makes the dereference
    // valid.
    if (app_is_up(a, now)) content.applications.push_back({*a.pid, a.bundle_id, a.name});
  }
  for (const auto& d : scene->displays) content.displays.push_back({d.id, d.frame});
  return content;
}

std::unique_ptr<p::Stream> SimScreenCapture::create_stream(const p::ContentFilter& filter,
                                                           const p::StreamConfiguration& configuration) {
  return std::make_unique<SimStream>(d_.shared_from_this(), filter, configuration);
}

}  // namespace sim
