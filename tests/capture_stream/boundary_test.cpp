// The native capture boundary: creating the stream, the frame exchange with
// its status codes and generations, teardown, and the focus-loss events.
#include <array>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "fake_stream.h"

namespace {

using fake::StreamTest;
namespace p = cua::platform;

// Drives the C capture functions against the scripted backend from fake_stream.h. A successful
// create() leaves a StreamLine as the newest entry of the backend's list, so line() must be read
// after it. Tests push samples or a stop notice through that line from another thread, then read
// the outcome as the status code returned by copy(). Handle and copy() release what the boundary
// allocates, so the tests compare plain values only. The final part installs a backend that
// records posted events instead of sending them.
struct Handle {
  BQXPersistentCapture* capture = nullptr;
  std::string error;
  // Runs with null after a failed creation too, which destroy accepts. A test that destroys the
  // capture itself must null this member first, or it would be destroyed twice.
  ~Handle() { bqx_sck_capture_destroy(capture); }
};

// The default pid 42 is the editor in two_displays(), so creation gets past the application lookup
// unless a test changes the script. On failure capture stays null and error holds the message.
void create(Handle& h, double x, double y, double width, double height, std::int32_t pid = 42) {
  char* error = nullptr;
  h.capture = bqx_sck_application_capture_create(pid, x, y, width, height, &error);
  // The text is copied into the string before the next line frees the C buffer.
  if (error != nullptr) h.error = error;
  bqx_sck_error_free(error);
}

struct Copy {
  std::int32_t status = 0;
  std::vector<std::uint8_t> bytes;
  std::uint32_t width = 0, height = 0;
};

// Status 0 means a frame was copied, -1 a null argument, -2 nothing suitable before the timeout,
// -3 a stopped stream and -5 an unreadable sample. With require_newer the call wants a frame not
// yet handed out; without it the latest one will do. The bytes move into a vector before the
// buffer is freed, so the result outlives the capture.
Copy copy(BQXPersistentCapture* capture, std::uint32_t timeout_ms, bool require_newer) {
  std::uint8_t* bytes = nullptr;
  std::size_t length = 0;
  Copy c;
  c.status = bqx_sck_capture_copy_frame(capture, timeout_ms, require_newer, &bytes, &length, &c.width, &c.height);
  if (bytes != nullptr) c.bytes.assign(bytes, bytes + length);
  bqx_sck_bytes_free(bytes);
  return c;
}

constexpr std::uint32_t kForever = 600000;  // never reached by a sound run

TEST_F(StreamTest, ChoosesTheDisplayWithTheLargestOverlap) {
  struct Case {
    const char* name;
    p::Rect rect;
    std::uint32_t display;
  };
  // Display 1 covers x 0 to 1000 and display 2 covers 1000 to 1800. The rectangle from 950 to 1150
  // has 50 points on the first and 150 on the second, so display 2 wins; from 900 to 1100 it is
  // 100 each, and the tie goes to display 1.
  const std::vector<Case> cases = {
      {"inside the first", {100, 50, 400, 300}, 1},
      {"inside the second", {1100, 50, 400, 300}, 2},
      {"mostly on the second", {950, 0, 200, 100}, 2},
      {"mostly on the first", {850, 0, 200, 100}, 1},
      {"half on each keeps the first listed", {900, 0, 200, 100}, 1},
  };
  for (const auto& c : cases) {
    Handle h;
    create(h, c.rect.x, c.rect.y, c.rect.width, c.rect.height);
    ASSERT_NE(h.capture, nullptr) << c.name << ": " << h.error;
    const auto& request = backend_->capture.requests.back();
    EXPECT_EQ(request.filter.display_id, c.display) << c.name;
    EXPECT_EQ(request.filter.application_pids, std::vector<std::int32_t>{42}) << c.name;
  }
}

TEST_F(StreamTest, ConfiguresTheStreamInDisplayCoordinatesAtOnePixelPerPoint) {
  Handle h;
  // This lies on display 2, whose origin is x 1000, so the expected source x is 100.4. It is
  // written below as a subtraction because 1100.4 - 1000 in doubles is not exactly the literal
  // 100.4.
  create(h, 1100.4, 20, 300.5, 0.5);
  ASSERT_NE(h.capture, nullptr) << h.error;
  const p::StreamConfiguration& c = backend_->capture.requests.back().configuration;
  EXPECT_EQ(c.source_rect, (p::Rect{1100.4 - 1000, 20, 300.5, 1}));  // a side of 1 or less becomes 1
  // The fractional width is not truncated: 300.5 points give 301 pixels while the source rectangle
  // keeps 300.5.
  EXPECT_EQ(c.width, 301U);
  EXPECT_EQ(c.height, 1U);
  EXPECT_EQ(c.pixel_format, 0x42475241U);
  EXPECT_EQ(c.queue_depth, 3U);
  // One frame per 33333 microseconds is a ceiling of about 30 frames a second.
  EXPECT_EQ(c.minimum_frame_interval, std::chrono::microseconds(33333));
  EXPECT_FALSE(c.shows_cursor);
  EXPECT_FALSE(c.captures_audio);
  EXPECT_TRUE(line().started);
}

TEST_F(StreamTest, CreationFailuresCarryTheirMessagesAndStopTheStream) {
  using F = p::StreamFailure;
  struct Case {
    const char* name;
    std::function<void(fake::Script&)> arrange;
    p::Rect rect;
    std::string message;
  };
  const p::Rect ok{100, 50, 400, 300};
  // The cases go stage by stage, from shareable content to start. In F the first field marks a
  // timeout and the second is the optional error text: valid text is passed on, missing text gets
  // the stage's own message, and \xff, which UTF-8 never contains, gets the generic one. The
  // rectangle at x 1800 begins where display 2 ends, so their overlap has no area.
  const std::vector<Case> cases = {
      {"content timed out", [](auto& s) { s.content = std::unexpected(F{true, std::nullopt}); }, ok,
       "Timed out enumerating ScreenCaptureKit applications"},
      {"content error", [](auto& s) { s.content = std::unexpected(F{false, "declined"}); }, ok, "declined"},
      {"content error without text", [](auto& s) { s.content = std::unexpected(F{false, std::nullopt}); }, ok,
       "No shareable content"},
      {"text without UTF-8 form", [](auto& s) { s.content = std::unexpected(F{false, "bad \xff"}); }, ok,
       "ScreenCaptureKit error"},
      {"application not shareable", [](auto& s) { s.content->applications.pop_back(); }, ok,
       "The requested application is unavailable to ScreenCaptureKit"},
      {"rectangle on no display", [](auto&) {}, {5000, 5000, 100, 100},
       "The application window is not on a shareable display"},
      {"rectangle touching a display edge only", [](auto&) {}, {1800, 0, 100, 100},
       "The application window is not on a shareable display"},
      {"no stream", [](auto& s) { s.create_fails = true; }, ok, "Could not attach application stream output"},
      {"output not attached", [](auto& s) { s.attach_failure = F{false, std::nullopt}; }, ok,
       "Could not attach application stream output"},
      {"output error", [](auto& s) { s.attach_failure = F{false, "queue gone"}; }, ok, "queue gone"},
      {"start timed out", [](auto& s) { s.start_failure = F{true, std::nullopt}; }, ok,
       "Timed out starting ScreenCaptureKit application stream"},
      {"start error", [](auto& s) { s.start_failure = F{false, "display asleep"}; }, ok, "display asleep"},
  };
  for (const auto& c : cases) {
    // The script lives in the backend and would carry one case's failure into the next. A blank
    // script holds content with no applications, so the displays and applications must be put back
    // before the case changes them.
    backend_->capture.script = {};
    backend_->capture.script.content = fake::two_displays();
    c.arrange(backend_->capture.script);
    const std::size_t streams_before = backend_->capture.lines.size();
    Handle h;
    create(h, c.rect.x, c.rect.y, c.rect.width, c.rect.height);
    EXPECT_EQ(h.capture, nullptr) << c.name;
    EXPECT_EQ(h.error, c.message) << c.name;
    // Cases that fail before a stream exists add no line, and line() would then return an earlier
    // case's stream or read an empty list. Where one was added, stopped shows that the failed
    // creation stopped or released its stream.
    if (backend_->capture.lines.size() > streams_before) {
      EXPECT_TRUE(line().stopped) << c.name;
    }
  }
}

TEST_F(StreamTest, CreationWithoutErrorPointerStillFails) {
  backend_->capture.script.content->applications.clear();
  EXPECT_EQ(bqx_sck_application_capture_create(42, 0, 0, 10, 10, nullptr), nullptr);
}

TEST_F(StreamTest, NullArgumentsAreRejected) {
  Handle h;
  create(h, 100, 50, 400, 300);
  ASSERT_NE(h.capture, nullptr);
  std::uint8_t* bytes = nullptr;
  std::size_t length = 0;
  std::uint32_t w = 0, ht = 0;
  // Each call nulls one argument and keeps the rest valid. No frame has arrived, so a valid call
  // would give -2; getting -1 shows that the arguments are checked first.
  EXPECT_EQ(bqx_sck_capture_copy_frame(nullptr, 0, false, &bytes, &length, &w, &ht), -1);
  EXPECT_EQ(bqx_sck_capture_copy_frame(h.capture, 0, false, nullptr, &length, &w, &ht), -1);
  EXPECT_EQ(bqx_sck_capture_copy_frame(h.capture, 0, false, &bytes, nullptr, &w, &ht), -1);
  EXPECT_EQ(bqx_sck_capture_copy_frame(h.capture, 0, false, &bytes, &length, nullptr, &ht), -1);
  EXPECT_EQ(bqx_sck_capture_copy_frame(h.capture, 0, false, &bytes, &length, &w, nullptr), -1);
  bqx_sck_capture_destroy(nullptr);
  bqx_sck_bytes_free(nullptr);
  bqx_sck_error_free(nullptr);
}

TEST_F(StreamTest, CopiesTightlyPackedRowsInStreamOrder) {
  Handle h;
  create(h, 100, 50, 400, 300);
  ASSERT_NE(h.capture, nullptr);
  // Each row is 2 * 4 + 8 = 16 bytes, 48 in total, with the padding filled with 0xEE. The copy
  // must be 24 bytes, so any padding left in would break the comparison below.
  on_stream_thread([&] { line().deliver(fake::sample(2, 3, 10, 20, 30, 8)); });
  const Copy c = copy(h.capture, kForever, true);
  ASSERT_EQ(c.status, 0);
  EXPECT_EQ(c.width, 2U);
  EXPECT_EQ(c.height, 3U);
  const std::array<std::uint8_t, 4> pixel{10, 20, 30, 255};
  std::vector<std::uint8_t> expected(6 * pixel.size());
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = pixel[i % pixel.size()];
  EXPECT_EQ(c.bytes, expected);
}

TEST_F(StreamTest, NewerFrameRequestsFollowTheGenerations) {
  Handle h;
  create(h, 100, 50, 400, 300);
  ASSERT_NE(h.capture, nullptr);
  EXPECT_EQ(copy(h.capture, 0, false).status, -2) << "no frame yet";

  on_stream_thread([&] { line().deliver(fake::sample(1, 1, 1, 0, 0)); });
  EXPECT_EQ(copy(h.capture, kForever, true).status, 0);
  const auto before = std::chrono::steady_clock::now();
  // The only frame has already been handed out, so this call has to wait its whole 60 ms. The
  // clock check after it catches a -2 that is returned early.
  EXPECT_EQ(copy(h.capture, 60, true).status, -2) << "nothing newer arrived";
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(60));

  const Copy again = copy(h.capture, kForever, false);  // the latest one, at once
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.bytes[0], 1);

  // Both frames arrive before anyone reads. The second replaces the first, so one newer request
  // returns 3 and the next finds nothing left.
  on_stream_thread([&] {
    line().deliver(fake::sample(1, 1, 2, 0, 0));
    line().deliver(fake::sample(1, 1, 3, 0, 0));
  });
  const Copy newest = copy(h.capture, kForever, true);
  ASSERT_EQ(newest.status, 0);
  EXPECT_EQ(newest.bytes[0], 3) << "only the latest frame is kept";
  EXPECT_EQ(copy(h.capture, 0, true).status, -2);
}

TEST_F(StreamTest, StreamErrorWakesAWaitingCaller) {
  Handle h;
  create(h, 100, 50, 400, 300);
  ASSERT_NE(h.capture, nullptr);
  std::atomic<std::int32_t> status{1};
  // No frame is ever delivered, so only the stop notice can end this wait early. A lost wake-up
  // would hold the test for the full ten minutes of kForever.
  std::thread caller([&] { status = copy(h.capture, kForever, true).status; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // most likely waiting by now; either way -3
  on_stream_thread([&] { line().fail("The stream was stopped by the system"); });
  caller.join();
  EXPECT_EQ(status.load(), -3);
}

TEST_F(StreamTest, FramePendingBeforeTheErrorIsStillHandedOut) {
  Handle h;
  create(h, 100, 50, 400, 300);
  ASSERT_NE(h.capture, nullptr);
  // The frame comes first and has not been read when the stream stops. A newer request takes it
  // before it reports -3, and a request for the latest frame succeeds even after that.
  on_stream_thread([&] {
    line().deliver(fake::sample(1, 1, 5, 0, 0));
    line().fail("stopped");
  });
  EXPECT_EQ(copy(h.capture, kForever, true).status, 0);
  EXPECT_EQ(copy(h.capture, kForever, true).status, -3);
  EXPECT_EQ(copy(h.capture, kForever, false).status, 0) << "the latest frame stays available";
}

TEST_F(StreamTest, UnreadableSampleFailsTheLock) {
  Handle h;
  create(h, 100, 50, 400, 300);
  ASSERT_NE(h.capture, nullptr);
  // sample() returns a pointer to const, so the test changes a copy. A 4 by 4 image needs 4 * 16 =
  // 64 bytes and only 10 remain.
  auto broken = std::make_shared<p::PixelBuffer>(*fake::sample(4, 4, 0, 0, 0));
  broken->bytes.resize(10);
  on_stream_thread([&] { line().deliver(broken); });
  EXPECT_EQ(copy(h.capture, kForever, false).status, -5);
  auto narrow = std::make_shared<p::PixelBuffer>(*fake::sample(4, 4, 0, 0, 0));
  // Here the buffer is long enough but a row of 4 pixels needs 16 bytes, so a stride of 12 cannot
  // hold it.
  narrow->bytes_per_row = 12;
  on_stream_thread([&] { line().deliver(narrow); });
  EXPECT_EQ(copy(h.capture, kForever, false).status, -5);
}

TEST_F(StreamTest, DestroyStopsTheStream) {
  Handle h;
  create(h, 100, 50, 400, 300);
  ASSERT_NE(h.capture, nullptr);
  auto stream = backend_->capture.lines.back();
  // Clearing h.capture in the same step leaves Handle's destructor a null pointer. The StreamLine
  // can still be read afterwards because the backend's list and the local pointer share it.
  bqx_sck_capture_destroy(std::exchange(h.capture, nullptr));
  EXPECT_TRUE(stream->stopped);
  EXPECT_FALSE(stream->deliver(fake::sample(1, 1, 0, 0, 0)));
}

TEST_F(StreamTest, LateCompletionAfterAFailedStartTouchesNothingFreed) {
  backend_->capture.script.start_failure = p::StreamFailure{true, std::nullopt};
  Handle h;
  create(h, 100, 50, 400, 300);
  ASSERT_EQ(h.capture, nullptr);
  ASSERT_TRUE(backend_->capture.script.leaked_handlers.has_value());
  // The stream started after all and reports to a capture that is gone.
  auto handlers = *backend_->capture.script.leaked_handlers;
  backend_->capture.script.leaked_handlers.reset();
  // The handlers are called directly because deliver() refuses once the line is stopped. Nothing
  // is asserted afterwards: the calls only have to return without using the destroyed capture's
  // state.
  on_stream_thread([&] {
    handlers.on_frame(fake::sample(8, 8, 1, 2, 3));
    handlers.on_stop("late");
  });
}

TEST_F(StreamTest, FramesKeepFlowingWhileCallersWaitAndTheCaptureIsDestroyed) {
  Handle h;
  create(h, 100, 50, 400, 300);
  ASSERT_NE(h.capture, nullptr);
  auto stream = backend_->capture.lines.back();
  // The thread holds its own reference to the line and runs until deliver() returns false. The
  // counter wraps from 255 to 0, which does not matter since no pixel is checked.
  std::thread producer([stream] {
    for (std::uint8_t n = 0; stream->deliver(fake::sample(16, 16, n, n, n)); ++n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int i = 0; i < 20; ++i) ASSERT_EQ(copy(h.capture, kForever, true).status, 0);
  // Destroying must come before the join, since the producer ends only when the stream is stopped.
  // The fake's stop() takes the mutex that deliver() holds while a handler runs, so it waits for a
  // frame in progress.
  bqx_sck_capture_destroy(std::exchange(h.capture, nullptr));
  producer.join();  // ends once the stream refuses samples
}

// ---- the synthetic focus-loss events ----------------------------------------

class RecordingInput : public p::EventPoster {
 public:
  std::vector<std::pair<std::int32_t, p::AppKitEvent>> posted;
  // Only AppKit events are recorded; the other kinds of input report failure and leave no trace in
  // posted.
  bool post_mouse_click(std::int32_t, p::Point, p::MouseButton, int, std::span<const p::Modifier>) override {
    return false;
  }
  bool post_scroll(std::int32_t, p::Point, int, int) override { return false; }
  bool post_drag(std::int32_t, p::Point, p::Point) override { return false; }
  std::optional<p::Point> pointer_location() override { return std::nullopt; }
  bool warp_pointer(p::Point) override { return false; }
  bool post_key(std::int32_t, const p::KeyCombination&) override { return false; }
  bool post_text(std::int32_t, const std::string&) override { return false; }
  bool post_appkit_event(std::int32_t pid, const p::AppKitEvent& event) override {
    posted.emplace_back(pid, event);
    return true;
  }
};

class InputBackend : public p::HeadlessBackend {
 public:
  RecordingInput recorder;
  p::EventPoster& input() override { return recorder; }
};

TEST(FocusDeactivate, PostsThreeEventsOnlyToAPositivePid) {
  auto backend = std::make_shared<InputBackend>();
  p::ScopedBackend installed(backend);
  // Zero and negative pids must post nothing at all, so the recorder is checked before the valid
  // call.
  bqx_synthetic_focus_deactivate(0, 5);
  bqx_synthetic_focus_deactivate(-4, 5);
  EXPECT_TRUE(backend->recorder.posted.empty());

  bqx_synthetic_focus_deactivate(42, 77);
  ASSERT_EQ(backend->recorder.posted.size(), 3U);
  struct Expected {
    std::int64_t type;
    std::uint16_t subtype;
    std::int64_t window;
  };
  // The order of posting is part of the check, and only the last event carries the caller's window
  // number, 77.
  const Expected expected[] = {{21, 0xF105, 0}, {21, 0x4000, 0}, {13, 2, 77}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& [pid, e] = backend->recorder.posted[i];
    EXPECT_EQ(pid, 42);
    EXPECT_EQ(e.type, expected[i].type) << i;
    // The cast compares bit patterns: 0xF105 is 61701 unsigned but -3835 as a signed 16-bit value.
    EXPECT_EQ(static_cast<std::uint16_t>(e.subtype), expected[i].subtype) << i;
    EXPECT_EQ(e.window_number, expected[i].window) << i;
    EXPECT_EQ(e.data1, 0);
    EXPECT_EQ(e.data2, 0);
  }
}

}  // namespace
