// The application capture stream (ScreenCaptureKit): shareable content and a
// stream that delivers BGRA pixel buffers on its own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cua/platform/value.h"

namespace cua::platform {

struct ShareableApplication {
  std::int32_t pid = 0;
  std::string bundle_identifier;
  std::string application_name;
};

struct ShareableDisplay {
  std::uint32_t display_id = 0;
  Rect frame;  // global points
};

struct ShareableContent {
  std::vector<ShareableApplication> applications;
  std::vector<ShareableDisplay> displays;
};

// A failed asynchronous step: timed out waiting for the completion, or
// completed with an error whose localized description may be missing.
struct StreamFailure {
  bool timed_out = false;
  std::optional<std::string> description;
};

// A CVPixelBuffer of 32BGRA pixels, rows bytes_per_row apart.
struct PixelBuffer {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bytes_per_row = 0;
  std::vector<std::uint8_t> bytes;
};

// SCContentFilter initWithDisplay:includingApplications:exceptingWindows:.
struct ContentFilter {
  std::uint32_t display_id = 0;
  std::vector<std::int32_t> application_pids;
};

struct StreamConfiguration {
  Rect source_rect;  // display coordinates, points
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint32_t pixel_format = 0x42475241;  // 'BGRA'
  std::uint32_t queue_depth = 3;
  std::chrono::microseconds minimum_frame_interval{33333};
  bool shows_cursor = false;
  bool captures_audio = false;
};

struct StreamHandlers {
  // A screen sample (on the stream's own thread).
  std::function<void(std::shared_ptr<const PixelBuffer>)> on_frame;
  // stream:didStopWithError: (on the stream's own thread).
  std::function<void(std::string error_description)> on_stop;
};

// Handlers never run after stop() (or the destructor) returned; the wait is for
// at most the one frame being delivered, so a handler must not block on the
// thread that stops the stream.
class Stream {
 public:
  virtual ~Stream() = default;
  // addStreamOutput:type:sampleHandlerQueue:error:
  virtual std::expected<void, StreamFailure> add_screen_output(StreamHandlers handlers) = 0;
  // startCaptureWithCompletionHandler:, waited for at most `timeout`.
  virtual std::expected<void, StreamFailure> start(std::chrono::milliseconds timeout) = 0;
  virtual void stop() = 0;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // getShareableContentExcludingDesktopWindows:NO onScreenWindowsOnly:NO,
  // waited for at most `timeout`.
  virtual std::expected<ShareableContent, StreamFailure> shareable_content(
      std::chrono::milliseconds timeout) = 0;
  virtual std::unique_ptr<Stream> create_stream(const ContentFilter& filter,
                                                const StreamConfiguration& configuration) = 0;
};

}  // namespace cua::platform
