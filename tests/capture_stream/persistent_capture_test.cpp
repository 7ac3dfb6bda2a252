// PersistentApplicationCapture over the boundary: start errors, frames as
// PNG at one pixel per point, and the status messages.
#include <gtest/gtest.h>

#include "cua/capture.h"
#include "fake_stream.h"

namespace {

using fake::StreamTest;
namespace p = cua::platform;

// Checks the C++ wrapper on top of the boundary, with the same scripted stream underneath. start()
// turns a creation failure into a ScreenError carrying the boundary's text, and next_frame() turns
// a copied frame into a PNG or a failing status into a message with its number. The wrapper owns
// the stream, so its lifetime decides when the stream stops.
TEST_F(StreamTest, StartReportsTheBoundaryMessage) {
  backend_->capture.script.content->applications.clear();
  auto capture = cua::PersistentApplicationCapture::start(42, 100, 50, 400, 300);
  ASSERT_FALSE(capture.has_value());
  EXPECT_EQ(capture.error(),
            cua::ScreenError::capture("The requested application is unavailable to ScreenCaptureKit"));
  EXPECT_EQ(capture.error().display(),
            "capture failed: The requested application is unavailable to ScreenCaptureKit");
}

TEST_F(StreamTest, NextFrameIsAnRgbaPngAtOnePixelPerPoint) {
  auto capture = cua::PersistentApplicationCapture::start(42, 100, 50, 400, 300);
  ASSERT_TRUE(capture.has_value()) << capture.error().display();
  EXPECT_EQ(capture->pid(), 42);
  // Samples are in B, G, R, A order and each row is 3 * 4 + 4 = 16 bytes, so both the channel swap
  // and the removal of padding are exercised.
  on_stream_thread([&] { line().deliver(fake::sample(3, 2, 255, 0, 0, 4)); });  // blue, padded rows

  const auto frame = capture->next_frame(600000, true);
  ASSERT_TRUE(frame.has_value()) << frame.error().display();
  EXPECT_EQ(frame->width, 3U);
  EXPECT_EQ(frame->height, 2U);
  EXPECT_FLOAT_EQ(frame->logical_width, 3.0f);
  EXPECT_FLOAT_EQ(frame->logical_height, 2.0f);
  EXPECT_FLOAT_EQ(frame->scale, 1.0f);
  // Decoding first compares pixels, so the test does not depend on how the PNG was compressed.
  const auto decoded = cua::decode_png(frame->png);
  ASSERT_TRUE(decoded.has_value());
  std::vector<std::uint8_t> blue(6 * 4, 255);
  // Clearing red and green leaves 0, 0, 255, 255 for each of the six pixels, which is opaque blue
  // in RGBA order.
  for (std::size_t i = 0; i < blue.size(); i += 4) blue[i] = blue[i + 1] = 0;
  EXPECT_EQ(decoded->pixels, blue);
}

TEST_F(StreamTest, NextFrameReportsTheStatus) {
  auto capture = cua::PersistentApplicationCapture::start(42, 100, 50, 400, 300);
  ASSERT_TRUE(capture.has_value());
  on_stream_thread([&] { line().deliver(fake::sample(2, 2, 9, 9, 9)); });

  ASSERT_TRUE(capture->next_frame(600000, true).has_value());
  // The first call used up the only frame, so a newer one cannot come within 30 ms. The same frame
  // is still given out below when newer is not required.
  const auto timed_out = capture->next_frame(30, true);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error(), cua::ScreenError::capture("ScreenCaptureKit stream returned status -2"));
  const auto same = capture->next_frame(600000, false);
  ASSERT_TRUE(same.has_value());

  on_stream_thread([&] { line().fail("stopped"); });
  EXPECT_EQ(capture->next_frame(600000, true).error(),
            cua::ScreenError::capture("ScreenCaptureKit stream returned status -3"));
}

TEST_F(StreamTest, EmptySampleIsNotAFrame) {
  auto capture = cua::PersistentApplicationCapture::start(42, 100, 50, 400, 300);
  ASSERT_TRUE(capture.has_value());
  // Zero columns by five rows gives no bytes. The boundary reports status 0 for it, yet the
  // wrapper returns an error, which is why the message names a success code.
  on_stream_thread([&] { line().deliver(fake::sample(0, 5, 0, 0, 0)); });
  EXPECT_EQ(capture->next_frame(600000, false).error(),
            cua::ScreenError::capture("ScreenCaptureKit stream returned status 0"));
}

TEST_F(StreamTest, DroppingTheCaptureStopsItsStream) {
  {
    auto capture = cua::PersistentApplicationCapture::start(42, 100, 50, 400, 300);
    ASSERT_TRUE(capture.has_value());
    // Moving must hand the stream over without stopping it. It stops when the scope ends, and
    // line() still works then because the backend keeps the StreamLine.
    auto moved = std::move(*capture);
    EXPECT_FALSE(line().stopped);
  }
  EXPECT_TRUE(line().stopped);
}

}  // namespace
