// The persistent capture on a 1280x800 window, fed by a stand-in stream that
// hands over a UI-like BGRA frame from its own thread:
// * Running: a caller that always asks for a newer frame, as fast as the
//   stream delivers (at most 30 per second). Real time per frame gives the
//   frame rate; process CPU time per frame includes the stream's thread, the
//   copy and the PNG encode.
// * Latency: a caller already waiting when a frame arrives; the time from the
//   delivery to the return of the boundary copy, and of next_frame (copy, swap
//   and encode).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "cua/capture.h"
#include "cua/native/capture.h"
#include "cua/platform/backend.h"
#include "ui_screenshot.h"

namespace {

namespace p = cua::platform;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 1280;
constexpr std::uint32_t kHeight = 800;

std::shared_ptr<const p::PixelBuffer> ui_frame() {
  const bench_ui::Canvas cv = bench_ui::render(kWidth, kHeight, 1, 2);
  auto frame = std::make_shared<p::PixelBuffer>();
  frame->width = kWidth;
  frame->height = kHeight;
  frame->bytes_per_row = kWidth * 4;
  frame->bytes = cv.rgba;
  for (std::size_t i = 0; i < frame->bytes.size(); i += 4) std::swap(frame->bytes[i], frame->bytes[i + 2]);
  return frame;
}

// Delivers the frame every minimum interval, or, when gated, only after the
// previous one was taken and a short pause let the caller start waiting again.
class BenchStream : public p::Stream {
 public:
  BenchStream(std::chrono::microseconds interval, bool gated) : interval_(interval), gated_(gated) {}
  ~BenchStream() override { stop(); }

  std::expected<void, p::StreamFailure> add_screen_output(p::StreamHandlers handlers) override {
    handlers_ = std::move(handlers);
    return {};
  }
  std::expected<void, p::StreamFailure> start(std::chrono::milliseconds) override {
    thread_ = std::thread([this] { run(); });
    return {};
  }
  void stop() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // The bench took the frame delivered last.
  void taken() {
    {
      std::lock_guard lock(mutex_);
      taken_ = true;
    }
    wake_.notify_all();
  }
  [[nodiscard]] Clock::time_point last_delivery() const { return Clock::time_point(Clock::duration(delivered_at_.load())); }

 private:
  void run() {
    const auto frame = ui_frame();
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (gated_) {
          wake_.wait(lock, [this] { return stopping_ || taken_; });
          taken_ = false;
          if (!stopping_) wake_.wait_for(lock, std::chrono::milliseconds(2), [this] { return stopping_; });
        } else {
          wake_.wait_for(lock, interval_, [this] { return stopping_; });
        }
        if (stopping_) return;
      }
      delivered_at_ = Clock::now().time_since_epoch().count();
      handlers_.on_frame(frame);
    }
  }

  std::chrono::microseconds interval_;
  bool gated_;
  p::StreamHandlers handlers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool taken_ = true;
  std::atomic<Clock::rep> delivered_at_{0};
  std::thread thread_;
};

class BenchCapture : public p::ScreenCapture {
 public:
  explicit BenchCapture(bool gated) : gated_(gated) {}
  BenchStream* stream = nullptr;

  std::expected<p::ShareableContent, p::StreamFailure> shareable_content(std::chrono::milliseconds) override {
    p::ShareableContent c;
    c.applications = {{42, "org.bench.app", "Bench"}};
    c.displays = {{1, {0, 0, 1440, 900}}};
    return c;
  }
  std::unique_ptr<p::Stream> create_stream(const p::ContentFilter&, const p::StreamConfiguration& config) override {
    auto s = std::make_unique<BenchStream>(config.minimum_frame_interval, gated_);
    stream = s.get();
    return s;
  }

 private:
  bool gated_;
};

class BenchBackend : public p::HeadlessBackend {
 public:
  explicit BenchBackend(bool gated) : capture(gated) {}
  BenchCapture capture;
  p::ScreenCapture& screen_capture() override { return capture; }
};

cua::PersistentApplicationCapture start_capture() {
  auto capture = cua::PersistentApplicationCapture::start(42, 80, 50, kWidth, kHeight);
  if (!capture) throw std::runtime_error(capture.error().display());
  return std::move(*capture);
}

void BM_Stream_Running(benchmark::State& state) {
  auto backend = std::make_shared<BenchBackend>(false);
  p::ScopedBackend installed(backend);
  auto capture = start_capture();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto frame = capture.next_frame(2000, true);
    if (!frame) {
      state.SkipWithError(frame.error().display().c_str());
      break;
    }
    bytes = frame->png.size();
  }
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["png_bytes"] = static_cast<double>(bytes);
}

// Latency of a waiting caller, from the stream's delivery to the return of `take`.
template <class Take>
void waiting_caller(benchmark::State& state, BenchStream& stream, Take take) {
  for (auto _ : state) {
    if (!take()) {
      state.SkipWithError("no frame");
      break;
    }
    const auto returned = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(returned - stream.last_delivery()).count());
    stream.taken();
  }
}

void BM_Stream_WaitingCopyLatency(benchmark::State& state) {
  auto backend = std::make_shared<BenchBackend>(true);
  p::ScopedBackend installed(backend);
  char* error = nullptr;
  BQXPersistentCapture* capture = bqx_sck_application_capture_create(42, 80, 50, kWidth, kHeight, &error);
  if (capture == nullptr) throw std::runtime_error(error != nullptr ? error : "no capture");
  waiting_caller(state, *backend->capture.stream, [capture] {
    std::uint8_t* bytes = nullptr;
    std::size_t length = 0;
    std::uint32_t width = 0, height = 0;
    const auto status = bqx_sck_capture_copy_frame(capture, 2000, true, &bytes, &length, &width, &height);
    bqx_sck_bytes_free(bytes);
    return status == BQX_SCK_FRAME_COPIED;
  });
  bqx_sck_capture_destroy(capture);
}

void BM_Stream_WaitingNextFrameLatency(benchmark::State& state) {
  auto backend = std::make_shared<BenchBackend>(true);
  p::ScopedBackend installed(backend);
  auto capture = start_capture();
  waiting_caller(state, *backend->capture.stream, [&capture] { return capture.next_frame(2000, true).has_value(); });
}

}  // namespace

BENCHMARK(BM_Stream_Running)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(3.0);
BENCHMARK(BM_Stream_WaitingCopyLatency)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(200);
BENCHMARK(BM_Stream_WaitingNextFrameLatency)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(100);
