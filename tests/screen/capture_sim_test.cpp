// Window resolution, one-shot capture and the persistent stream against the
// simulated desktop.
#include <gtest/gtest.h>

#include "../sim_desktop/sim_fixture.h"
#include "cua/capture.h"

namespace {

using simtest::SimDesktop;
namespace p = cua::platform;

// Checks window lookup, one-shot capture and the persistent stream against a scripted desktop
// instead of a real one. Each test loads a scene, sometimes edited first to deny a permission or
// inject a stream fault, then installs the fixture's backend for its own scope and calls the
// public capture functions. The editor's process id links the simulated application to those
// calls. Failures are compared as whole error values, so the wording of a message is part of what
// is tested.
class CaptureOnDesktop : public SimDesktop {
 protected:
  std::int32_t editor_pid() {
    // EXPECT is used because a fatal assertion cannot return from a function with a value; a
    // missing editor records a failure and yields pid 0.
    const auto editor = running("org.test.editor");
    EXPECT_TRUE(editor.has_value());
    return editor ? editor->pid : 0;
  }
};

TEST_F(CaptureOnDesktop, ResolvesAndCapturesTheEditorWindow) {
  load(simtest::base_scene());
  p::ScopedBackend installed(backend_);
  // Matching tolerates small differences: x is 2 off and the height 1 off from the rectangle
  // captured below. The next call keeps the size but moves 200 both ways, and matches nothing.
  EXPECT_EQ(cua::resolve_window_id(editor_pid(), 102, 50, 400, 301), 11U);
  EXPECT_EQ(cua::resolve_window_id(editor_pid(), 300, 250, 400, 300), std::nullopt);

  const auto frame = cua::capture_window(11, 100, 50, 400, 300);
  ASSERT_TRUE(frame.has_value()) << frame.error().display();
  EXPECT_EQ(frame->width, 400U);
  EXPECT_EQ(frame->height, 300U);
  EXPECT_GT(frame->visual_detail_score(), 0.0f);
}

TEST_F(CaptureOnDesktop, WithoutScreenRecordingTheToolsRefusalIsReported) {
  auto scene = simtest::base_scene();
  scene["permissions"] = {{"screen_recording", false}};
  load(scene);
  p::ScopedBackend installed(backend_);
  ::setenv("BRISQ_CUA_SIM_DIR", dir().c_str(), 1);  // the tool finds the desktop through it
  const auto frame = cua::capture_window(11, 100, 50, 400, 300);
  ::unsetenv("BRISQ_CUA_SIM_DIR");
  // Checked only after the variable is unset, since a fatal assertion returns at once and would
  // leave it set for later tests.
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error(),
            cua::ScreenError::capture("WindowServer could not capture window 11: could not create image from window"));
}

TEST_F(CaptureOnDesktop, StreamServesLatestAndNewerFramesUntilItStops) {
  auto scene = simtest::base_scene();
  scene["faults"] = {{"stream", {{"stop_after_frames", 2}, {"stop_error", "display went away"}}}};
  load(scene);
  p::ScopedBackend installed(backend_);

  auto capture = cua::PersistentApplicationCapture::start(editor_pid(), 100, 50, 400, 300);
  ASSERT_TRUE(capture.has_value()) << capture.error().display();
  const auto first = capture->next_frame(20000, true);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->width, 400U);
  EXPECT_EQ(first->height, 300U);
  EXPECT_FLOAT_EQ(first->scale, 1.0f);
  EXPECT_FALSE(first->has_degraded_capture_content());

  // The stream delivers one more frame, then stops with its error.
  ASSERT_TRUE(capture->next_frame(20000, true).has_value());
  EXPECT_EQ(capture->next_frame(20000, true).error(),
            cua::ScreenError::capture("ScreenCaptureKit stream returned status -3"));
}

TEST_F(CaptureOnDesktop, StreamRefusesARectangleOffEveryDisplay) {
  load(simtest::base_scene());
  p::ScopedBackend installed(backend_);
  const auto capture = cua::PersistentApplicationCapture::start(editor_pid(), 5000, 5000, 100, 100);
  ASSERT_FALSE(capture.has_value());
  EXPECT_EQ(capture.error(), cua::ScreenError::capture("The application window is not on a shareable display"));
}

}  // namespace
