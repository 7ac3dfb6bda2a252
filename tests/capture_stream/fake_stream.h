// A scripted capture facility: shareable content, start and attach outcomes,
// and a stream whose samples and stop notices the test sends from its own
// threads. Like the platform's streams, no handler runs once stop() returned.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cua/native/capture.h"
#include "cua/platform/backend.h"

namespace fake {

namespace p = cua::platform;

struct StreamLine {
  std::mutex mutex;
  p::StreamHandlers handlers;
  bool attached = false;
  bool started = false;
  bool stopped = false;

  // Runs on the caller's thread; false once the stream is stopped.
  bool deliver(std::shared_ptr<const p::PixelBuffer> sample) {
    std::lock_guard lock(mutex);
    if (!attached || stopped) return false;
    handlers.on_frame(std::move(sample));
    return true;
  }
  bool fail(const std::string& description) {
    std::lock_guard lock(mutex);
    if (!attached || stopped) return false;
    handlers.on_stop(description);
    return true;
  }
};

struct Script {
  std::expected<p::ShareableContent, p::StreamFailure> content;
  bool create_fails = false;
  std::optional<p::StreamFailure> attach_failure;
  std::optional<p::StreamFailure> start_failure;
  // Handlers kept aside when start fails, to be run late by the test.
  std::optional<p::StreamHandlers> leaked_handlers;
};

class FakeStream : public p::Stream {
 public:
  FakeStream(std::shared_ptr<StreamLine> line, Script& script) : line_(std::move(line)), script_(script) {}
  ~FakeStream() override { stop(); }
  std::expected<void, p::StreamFailure> add_screen_output(p::StreamHandlers handlers) override {
    if (script_.attach_failure) return std::unexpected(*script_.attach_failure);
    std::lock_guard lock(line_->mutex);
    line_->handlers = std::move(handlers);
    line_->attached = true;
    return {};
  }
  std::expected<void, p::StreamFailure> start(std::chrono::milliseconds) override {
    if (script_.start_failure) {
      std::lock_guard lock(line_->mutex);
      script_.leaked_handlers = line_->handlers;
      return std::unexpected(*script_.start_failure);
    }
    std::lock_guard lock(line_->mutex);
    line_->started = true;
    return {};
  }
  void stop() override {
    std::lock_guard lock(line_->mutex);
    line_->stopped = true;
  }

 private:
  std::shared_ptr<StreamLine> line_;
  Script& script_;
};

struct StreamRequest {
  p::ContentFilter filter;
  p::StreamConfiguration configuration;
};

class FakeCapture : public p::ScreenCapture {
 public:
  Script script;
  std::vector<StreamRequest> requests;
  std::vector<std::shared_ptr<StreamLine>> lines;

  std::expected<p::ShareableContent, p::StreamFailure> shareable_content(std::chrono::milliseconds) override {
    return script.content;
  }
  std::unique_ptr<p::Stream> create_stream(const p::ContentFilter& filter,
                                           const p::StreamConfiguration& configuration) override {
    requests.push_back({filter, configuration});
    if (script.create_fails) return nullptr;
    lines.push_back(std::make_shared<StreamLine>());
    return std::make_unique<FakeStream>(lines.back(), script);
  }
};

class Backend : public p::HeadlessBackend {
 public:
  FakeCapture capture;
  p::ScreenCapture& screen_capture() override { return capture; }
};

// Two side-by-side displays and one shareable application, pid 42.
inline p::ShareableContent two_displays() {
  p::ShareableContent c;
  c.applications = {{7, "org.test.other", "Other"}, {42, "org.test.editor", "Editor"}};
  c.displays = {{1, {0, 0, 1000, 800}}, {2, {1000, 0, 800, 600}}};
  return c;
}

// A BGRA sample whose every pixel is (b, g, r, a), rows `padding` bytes longer.
inline std::shared_ptr<const p::PixelBuffer> sample(std::uint32_t width, std::uint32_t height, std::uint8_t b,
                                                    std::uint8_t g, std::uint8_t r, std::uint32_t padding = 0) {
  auto s = std::make_shared<p::PixelBuffer>();
  s->width = width;
  s->height = height;
  s->bytes_per_row = width * 4 + padding;
  s->bytes.assign(std::size_t{s->bytes_per_row} * height, 0xEE);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* px = s->bytes.data() + y * s->bytes_per_row + x * 4;
      px[0] = b;
      px[1] = g;
      px[2] = r;
      px[3] = 255;
    }
  }
  return s;
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { backend_->capture.script.content = two_displays(); }

  StreamLine& line() { return *backend_->capture.lines.back(); }
  // Runs `work` on another thread, as the stream's own thread would.
  template <class F>
  void on_stream_thread(F&& work) {
    std::thread t(std::forward<F>(work));
    t.join();
  }

  std::shared_ptr<Backend> backend_ = std::make_shared<Backend>();
  p::ScopedBackend installed_{backend_};
};

}  // namespace fake
