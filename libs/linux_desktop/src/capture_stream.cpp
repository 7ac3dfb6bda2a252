/*
 * Feeds a frame handler with scaled grabs of a window or screen area, taken on a worker thread.
 * The handler is stored first; starting then opens a connection and launches the loop, which picks
 * a window, grabs it, scales the image and hands it on. Stopping wakes the loop, waits for it to
 * end and then drops the connection. The loop reads the handler and the configuration without a
 * lock, so both must be in place before the start.
 */
#include "capture_stream.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>


namespace linux_desktop {
namespace {

namespace p = cua::platform;

// Frames larger than this are refused as a configuration error.
constexpr std::uint32_t kMaxSide = 16384;

// Nearest-neighbour scaling to the configured output size.
std::shared_ptr<p::PixelBuffer> to_buffer(p::Image image, std::uint32_t width, std::uint32_t height) {
  auto buffer = std::make_shared<p::PixelBuffer>();
  buffer->width = width;
  buffer->height = height;
  buffer->bytes_per_row = width * 4;
  const auto& src = *image.data;
  if (image.width == width && image.height == height) {
    buffer->bytes = std::move(*image.data);
    return buffer;
  }
  buffer->bytes.assign(static_cast<std::size_t>(buffer->bytes_per_row) * height, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    // The 64-bit product cannot wrap before the division. From 1080 source rows to 720, row 719
    // reads 719 * 1080 / 720 = 1078.
    const std::uint32_t sy = std::min(image.height - 1, static_cast<std::uint32_t>(std::uint64_t{y} * image.height / height));
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t sx = std::min(image.width - 1, static_cast<std::uint32_t>(std::uint64_t{x} * image.width / width));
      // A pixel is four bytes. The source offset uses the image's own row length, which may
      // include padding, while output rows are packed.
      std::copy_n(src.data() + std::size_t{sy} * image.bytes_per_row + std::size_t{sx} * 4, 4,
                  buffer->bytes.data() + std::size_t{y} * buffer->bytes_per_row + std::size_t{x} * 4);
    }
  }
  return buffer;
}

// Repeated grabs of one window (or the screen) on a thread of its own, over a
// connection of its own, so the grabs never wait on the observations' calls.
class GrabStream : public p::Stream {
 public:
  GrabStream(OpenWindowSystem open, p::ContentFilter filter, p::StreamConfiguration configuration)
      : open_(std::move(open)), filter_(std::move(filter)), configuration_(configuration) {}
  // Destroying a std::thread that is still joinable ends the process, so the loop is joined here
  // at the latest.
  ~GrabStream() override { stop(); }

  std::expected<void, p::StreamFailure> add_screen_output(p::StreamHandlers handlers) override {
    if (!handlers.on_frame) return std::unexpected(p::StreamFailure{false, "no frame handler"});
    handlers_ = std::move(handlers);
    return {};
  }

  std::expected<void, p::StreamFailure> start(std::chrono::milliseconds) override {
    if (!handlers_.on_frame) return std::unexpected(p::StreamFailure{false, "no frame handler"});
    // The thread stays joinable until stop() has joined it, so a second start needs a stop() in
    // between.
    if (thread_.joinable()) return std::unexpected(p::StreamFailure{false, "The stream is already running"});
    if (configuration_.width == 0 || configuration_.height == 0 || configuration_.width > kMaxSide ||
        configuration_.height > kMaxSide) {
      return std::unexpected(p::StreamFailure{false, "Invalid stream configuration"});
    }
    auto display = open_();
    if (!display) return std::unexpected(p::StreamFailure{false, display.error()});
    display_ = std::move(*display);
    // No loop is running yet, so this needs no lock. Clearing the flag lets a stopped stream start
    // again.
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
    return {};
  }

  void stop() override {
    {
      std::lock_guard lock(mutex_);
      // Set under the lock so the loop cannot check the flag, miss the wake-up and then sleep on.
      stopping_ = true;
    }
    wake_.notify_all();
    // The loop uses display_, so it must have ended before the reset below. The frame handler runs
    // on that thread and must not call stop(), as a thread cannot join itself.
    if (thread_.joinable()) thread_.join();
    display_.reset();
  }

 private:
  // The filtered applications' front window under the area's centre; 0 (the
  // whole display) when none of their windows is there.
  std::uint32_t source_window() {
    const auto& r = configuration_.source_rect;
    const double cx = r.x + r.width / 2, cy = r.y + r.height / 2;
    for (const auto& c : display_->clients_front_to_back()) {
      if (!c.mapped || c.minimized) continue;
      if (std::ranges::find(filter_.application_pids, c.pid) == filter_.application_pids.end()) continue;
      const auto& b = c.bounds;
      // The far edges are excluded: a window at x 0 with width 100 holds a centre at 99.5 but not
      // one at 100.
      if (cx >= b.x && cx < b.x + b.width && cy >= b.y && cy < b.y + b.height) return c.id;
    }
    return 0;
  }

  void run() {
    // The longest of the three wins; the 1 ms floor keeps an interval of zero from spinning the
    // loop.
    const auto interval = std::max({configuration_.minimum_frame_interval, std::chrono::microseconds(1000),
                                    std::chrono::microseconds(display_->least_grab_interval())});
    std::uint32_t window = source_window();
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
      }
      // Late slots are skipped, not made up in a burst. With a 33 ms interval and a grab that
      // lasts until 100 ms, next goes from 33 to max(66, 100) = 100.
      next = std::max(next + interval, std::chrono::steady_clock::now());
      auto image = display_->grab(window, configuration_.source_rect);
      if (!image && window != 0) {
        // The window went away or was unmapped: look again.
        window = source_window();
        // The new id may be 0, which grabs the screen area; the window is then not looked for
        // again during this run.
        image = display_->grab(window, configuration_.source_rect);
      }
      if (!image || !image->data) continue;
      handlers_.on_frame(to_buffer(std::move(*image), configuration_.width, configuration_.height));
    }
  }

  OpenWindowSystem open_;
  p::ContentFilter filter_;
  p::StreamConfiguration configuration_;
  p::StreamHandlers handlers_;
  std::shared_ptr<WindowSystem> display_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<p::Stream> make_stream(OpenWindowSystem open, const p::ContentFilter& filter,
                                       const p::StreamConfiguration& configuration) {
  return std::make_unique<GrabStream>(std::move(open), filter, configuration);
}

}  // namespace linux_desktop
