// A private simulated desktop for pipeline tests, seen through a backend that
// counts capture streams (or refuses them) and logs stream stops and AppKit
// events in order; and a clock whose time moves only when the pipeline sleeps
// or the test says so.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cua/apps.h"
#include "cua/events.h"
#include "cua/local_session.h"
#include "cua/platform/backend.h"
#include "process.h"
#include "session/app_state.h"
#include "sim_desktop/sim_desktop.h"

namespace pipetest {

namespace p = cua::platform;
using namespace std::chrono_literals;

// One log is shared by the streams and the input double, so its lines show the order of events
// across both.
struct Log {
  std::vector<std::string> lines;
};

// Passes calls on to the real stream, which it owns, and records each stop. The log is only
// borrowed from the desktop, so a stream must not outlive the ObservedDesktop that made it.
class LoggedStream : public p::Stream {
 public:
  LoggedStream(std::unique_ptr<p::Stream> inner, Log& log) : inner_(std::move(inner)), log_(log) {}
  std::expected<void, p::StreamFailure> add_screen_output(p::StreamHandlers h) override {
    return inner_->add_screen_output(std::move(h));
  }
  std::expected<void, p::StreamFailure> start(std::chrono::milliseconds t) override { return inner_->start(t); }
  void stop() override {
    // Written before the inner stream is stopped, so the line keeps its place even if stopping
    // leads to further entries.
    log_.lines.push_back("stream stop");
    inner_->stop();
  }

 private:
  std::unique_ptr<p::Stream> inner_;
  Log& log_;
};

// Stands between the pipeline and the simulated capture. The public members are switches and
// counters that a test sets or reads through desktop_->capture; each load starts them afresh with
// a new desktop.
class CountingCapture : public p::ScreenCapture {
 public:
  CountingCapture(p::ScreenCapture& inner, Log& log) : inner_(inner), log_(log) {}
  std::expected<p::ShareableContent, p::StreamFailure> shareable_content(std::chrono::milliseconds t) override {
    // The hook runs before the call goes on, so time it adds to the clock falls inside the
    // capture.
    if (on_start) on_start();
    return inner_.shareable_content(t);
  }
  std::unique_ptr<p::Stream> create_stream(const p::ContentFilter& f, const p::StreamConfiguration& c) override {
    // Counted before the refusal, so created covers requests that gave no stream as well.
    ++created;
    // A null stream is how this double says no.
    if (refuse) return nullptr;
    return std::make_unique<LoggedStream>(inner_.create_stream(f, c), log_);
  }

  int created = 0;
  bool refuse = false;
  std::function<void()> on_start;  // runs on the pipeline's thread as a stream starts

 private:
  p::ScreenCapture& inner_;
  Log& log_;
};

// Hands ordinary input to the simulation but keeps AppKit events to itself: those are logged and
// reported as posted, and the simulated application does not receive them.
class LoggedInput : public p::EventPoster {
 public:
  LoggedInput(p::EventPoster& inner, Log& log) : inner_(inner), log_(log) {}
  bool post_mouse_click(std::int32_t pid, p::Point at, p::MouseButton b, int n,
                        std::span<const p::Modifier> m) override {
    return inner_.post_mouse_click(pid, at, b, n, m);
  }
  bool post_scroll(std::int32_t pid, p::Point at, int down, int right) override {
    return inner_.post_scroll(pid, at, down, right);
  }
  bool post_drag(std::int32_t pid, p::Point from, p::Point to) override { return inner_.post_drag(pid, from, to); }
  std::optional<p::Point> pointer_location() override { return inner_.pointer_location(); }
  bool warp_pointer(p::Point at) override { return inner_.warp_pointer(at); }
  bool post_key(std::int32_t pid, const p::KeyCombination& k) override { return inner_.post_key(pid, k); }
  bool post_text(std::int32_t pid, const std::string& t) override { return inner_.post_text(pid, t); }
  bool post_appkit_event(std::int32_t pid, const p::AppKitEvent& e) override {
    // Of the event only the window number is kept, so tests can tell the target window but not the
    // kind of event.
    log_.lines.push_back("appkit " + std::to_string(pid) + " window " + std::to_string(e.window_number));
    return true;
  }

 private:
  p::EventPoster& inner_;
  Log& log_;
};

// A backend that forwards to the inner one except for screen capture and input, where it puts its
// own doubles in between.
class ObservedDesktop : public p::Backend {
 public:
  // The parameter has been moved from by the time capture and input_ are set up, so they read the
  // member inner_ instead.
  explicit ObservedDesktop(std::shared_ptr<p::Backend> inner)
      : inner_(std::move(inner)), capture(inner_->screen_capture(), log), input_(inner_->input(), log) {}
  p::Workspace& workspace() override { return inner_->workspace(); }
  p::Bundles& bundles() override { return inner_->bundles(); }
  p::Spotlight& spotlight() override { return inner_->spotlight(); }
  p::WindowServer& windows() override { return inner_->windows(); }
  p::ScreenCapture& screen_capture() override { return capture; }
  p::Accessibility& accessibility() override { return inner_->accessibility(); }
  p::AccessibilityEvents& events() override { return inner_->events(); }
  p::Pasteboard& pasteboard() override { return inner_->pasteboard(); }
  p::Console& console() override { return inner_->console(); }
  p::Privacy& privacy() override { return inner_->privacy(); }
  p::EventPoster& input() override { return input_; }
  p::SystemPaths& system() override { return inner_->system(); }

 private:
  // Members are built in the order of declaration and destroyed in reverse. capture and input_
  // hold references into inner_ and to log, so both must be declared before them.
  std::shared_ptr<p::Backend> inner_;

 public:
  Log log;
  CountingCapture capture;

 private:
  LoggedInput input_;
};

// Time stands still except for the pipeline's sleeps and the test's advances.
struct FakeClock {
  // Starts well past the default Instant and only moves forward, so a time read from this clock
  // cannot be mistaken for one that was never set.
  cua::Instant now = cua::Instant{} + 1000h;
  // In the order they were asked for; tests clear it to look at one observation alone.
  std::vector<std::chrono::milliseconds> sleeps;

  // Gives the pipeline its two functions, one to read the time and one to sleep. Sleeping returns
  // at once and moves now by the full length. Both capture this, so the FakeClock must stay in
  // place and outlive the session.
  cua::PipelineClock clock() {
    return {[this] { return now; }, [this](std::chrono::milliseconds d) {
              sleeps.push_back(d);
              now += d;
            }};
  }
  // Adds up the sleeps only; time that a test adds to now is not in it.
  std::chrono::milliseconds slept() const {
    std::chrono::milliseconds sum{0};
    for (auto d : sleeps) sum += d;
    return sum;
  }
};

// One application "Pad" (org.test.pad) with one window and a few controls.
inline nlohmann::json pad_scene(const nlohmann::json& extra_children = nlohmann::json::array(),
                                const nlohmann::json& window_overrides = nlohmann::json::object()) {
  // Frames of controls are relative to the window: Save at (10, 10) in a window at (100, 100) lies
  // at (110, 110) on the desktop.
  nlohmann::json children = {
      {{"role", "AXButton"}, {"title", "Save"}, {"frame", {10, 10, 80, 24}}},
      {{"role", "AXTextArea"}, {"value", "hello"}, {"frame", {10, 40, 300, 200}}, {"focused", true}}};
  for (const auto& c : extra_children) children.push_back(c);
  nlohmann::json window = {{"number", 11}, {"title", "Doc"}, {"frame", {100, 100, 400, 300}}, {"children", children}};
  // Replaces members of the same name and adds new ones. It does not merge deeper, so an override
  // of children would replace the whole list.
  window.update(window_overrides);
  // At scale 1 a point is a pixel, which is why a 400 by 300 window gives a 400 by 300 image.
  return {{"displays", {{{"id", 1}, {"frame", {0, 0, 1440, 900}}, {"scale", 1}}}},
          {"applications",
           {{{"name", "Pad"},
             {"bundle_id", "org.test.pad"},
             {"bundle", "Applications/Pad.app"},
             {"running", true},
             {"windows", {window}}}}},
          {"frontmost", "org.test.pad"}};
}

// A test calls load first, then observe, and looks into the session through state and events_with.
// Calling load again replaces the desktop and the session.
class PipelineTest : public ::testing::Test {
 protected:
  // Returns nothing because ASSERT macros need a void function; the resolved application is left
  // in app_.
  void load(const nlohmann::json& scene) {
    ::setenv("BRISQ_CUA_SIM_DIR", dir().c_str(), 1);  // for the tools the pipeline starts
    const std::string path = tmp_.path() + "/scene.json";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the tool reads it.
    std::ofstream(path) << scene.dump();
    const auto r = sim({"init", path});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    desktop_ = std::make_shared<ObservedDesktop>(sim::make_backend(dir()));
    // The session is not handed a backend, so the desktop has to be in scope before resolve looks
    // for the application.
    scoped_.emplace(desktop_);
    session_.emplace(1280, clock_.clock());
    auto app = session_->resolve("org.test.pad");
    ASSERT_TRUE(app) << app.error().display();
    app_ = *app;
  }

  testlib::RunResult sim(const std::vector<std::string>& args) { return testlib::run_sim(dir(), args); }

  cua::SessionResult<cua::AppObservation> observe(bool disable_diff = false) {
    return session_->get_app_state(app_, disable_diff);
  }
  // Looks the state up by the application's key, so there must be one, as after an observation.
  // The reference points into session_ and ends with it. EXPECT is used because ASSERT cannot
  // return from a function with a result.
  cua::AppObservationState& state() {
    cua::AppObservationState* s = cua::SessionInspector::state(*session_, cua::apps::app_key(app_));
    EXPECT_NE(s, nullptr);
    return *s;
  }

  // Returns copies of the events whose message is exactly this text; they stay valid when a test
  // changes the sink.
  std::vector<cua::events::Event> events_with(std::string_view message) const {
    std::vector<cua::events::Event> out;
    for (auto& e : sink_->events()) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }

  std::string dir() const { return tmp_.path() + "/desk"; }

  // The session goes first, because dropping it stops the stream and posts events through the
  // backend; the simulator is shut down last. Some tests also call this by hand, so it must bear a
  // second run: the resets then do nothing and the result of shutdown is ignored.
  void TearDown() override {
    session_.reset();
    scoped_.reset();
    // desktop_ is empty when load was never reached, and then there is no simulator to stop.
    if (desktop_) sim({"shutdown"});
    ::unsetenv("BRISQ_CUA_SIM_DIR");
  }

  // Declared first and so destroyed last: the scene and the simulator's directory lie in it.
  // clock_ likewise comes before session_, which calls into it.
  testlib::TempDir tmp_;
  FakeClock clock_;
  std::shared_ptr<cua::events::CapturingSink> sink_ = std::make_shared<cua::events::CapturingSink>();
  cua::events::ScopedSink scoped_sink_{sink_};
  std::shared_ptr<ObservedDesktop> desktop_;
  std::optional<p::ScopedBackend> scoped_;
  std::optional<cua::LocalAppSession> session_;
  cua::AppInfo app_;
};

}  // namespace pipetest
