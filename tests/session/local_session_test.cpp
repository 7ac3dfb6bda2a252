// The local observation pipeline on a private simulated desktop, with the
// pipeline's clock and sleeps replaced so that no test waits for real.
#include <gtest/gtest.h>

#include <regex>

#include "cua/apps.h"
#include "pipeline_fixture.h"

namespace pipetest {
namespace {

// Tests find pipeline events by these texts, so they have to follow the wording of the pipeline's
// messages.
constexpr std::string_view kRetrying = "Computer Use window changed during snapshot; retrying coherent observation";
constexpr std::string_view kReopening = "Computer Use target has no observable window; requesting app reopen";
constexpr std::string_view kReopenFailed = "Computer Use app reopen did not restore an observable window";
constexpr std::string_view kStartRefused = "persistent application capture unavailable";
constexpr std::string_view kSlow = "Slow Computer Use observation";

// Gives the value of the first field with that name. A missing field yields a marker instead of an
// empty string, so a failed comparison shows which of the two it was.
std::string field(const cua::events::Event& e, std::string_view name) {
  for (const auto& f : e.fields) {
    if (f.name == name) return f.value;
  }
  return "<missing>";
}

TEST_F(PipelineTest, ObservationCarriesImageTextAndToken) {
  load(pad_scene());
  const auto obs = observe();
  ASSERT_TRUE(obs) << obs.error().display();
  EXPECT_EQ(obs->app.id, "org.test.pad");
  ASSERT_TRUE(obs->app.pid.has_value());
  EXPECT_EQ(obs->width, 400u);
  EXPECT_EQ(obs->height, 300u);
  EXPECT_TRUE(obs->screenshot_data_url.starts_with("data:image/png;base64,"));
  ASSERT_TRUE(cua::decode_png(obs->png));
  EXPECT_NE(obs->text.find("button Save"), std::string::npos) << obs->text;
  EXPECT_EQ(obs->controls_scope, "observed_window");
  EXPECT_TRUE(obs->is_frontmost);
  // The pattern is that of a random UUID: the third group starts with the version digit 4, the
  // fourth with the variant digit 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(obs->observation_token,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // Recomputed from the stored snapshot and the returned image, so it fails if the two were not
  // taken from the same observation.
  EXPECT_EQ(obs->revision, cua::observation_revision(state().semantic_snapshot->revision(), obs->png));
  EXPECT_EQ(state().observation_token, obs->observation_token);
  EXPECT_EQ(state().projection.model_width, 400.0f);
  EXPECT_EQ(state().projection.window_x, 100.0f);
  // A notice, when there is one, ends the text.
  if (obs->observation_diagnostic) {
    EXPECT_TRUE(obs->text.ends_with("\n" + *obs->observation_diagnostic));
    // With a notice present, an empty list of controls may not claim to be complete; an agent
    // would read that as a window without controls.
    EXPECT_FALSE(obs->controls_complete && obs->controls.empty());
  }

  const auto again = observe();
  ASSERT_TRUE(again) << again.error().display();
  // A token belongs to one observation and is new even when nothing changed, whereas the revision
  // follows the content and stays the same.
  EXPECT_NE(again->observation_token, obs->observation_token);
  EXPECT_EQ(again->revision, obs->revision);
}

// Clicks address elements by the index the last observation gave them; before
// an observation, and after a failed one, there is nothing to address.
TEST_F(PipelineTest, AnElementIndexOfTheLastObservationLocatesItsCentre) {
  load(pad_scene());
  const auto before = session_->element_target(app_, 1);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().display(), "Pad has no current app state; call get_app_state first");

  const auto obs = observe();
  ASSERT_TRUE(obs) << obs.error().display();
  // Found by name, because the index to click is a field of the control and need not be its
  // position in the list.
  const auto save = std::ranges::find(obs->controls, nlohmann::json("Save"),
                                      [](const nlohmann::json& c) { return c["name"]; });
  ASSERT_NE(save, obs->controls.end()) << obs->text;
  // The target is in screen coordinates: window origin plus button origin plus half its size, so
  // 100 + 10 + 40 = 150 across and 100 + 10 + 12 = 122 down.
  const auto target = session_->element_target(app_, (*save)["index"].get<std::uint32_t>());
  ASSERT_TRUE(target) << target.error().display();
  EXPECT_EQ(target->pid, *obs->app.pid);
  // The window sits at (100, 100); the button at (10, 10) in it, 80 by 24.
  EXPECT_EQ(target->centre, (p::Point{150, 122}));

  const auto missing = session_->element_target(app_, 9999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "invalid computer-use action: element index 9999 is not in the last observation of Pad; "
            "observe it again");

  // A button that came after the look, first in the window: a fresh numbering would move Save's index.
  const std::string state_file = dir() + "/state.json";
  auto state = nlohmann::json::parse(std::ifstream(state_file));
  auto& children = state["applications"][0]["windows"][0]["children"];
  children.insert(children.begin(),
                  nlohmann::json::object({{"role", "AXButton"}, {"title", "Open"}, {"frame", {100, 10, 80, 24}}}));
  std::ofstream(state_file + ".new") << state.dump();
  // The new state is written beside the old file and renamed over it, so a reader gets one version
  // or the other and not a half-written file.
  std::filesystem::rename(state_file + ".new", state_file);
  // The lock makes the next look fail. The button was added before it, so that look already had a
  // changed tree in front of it.
  const auto locked = sim({"lock"});
  ASSERT_EQ(locked.exit_code, 0) << locked.err;
  ASSERT_FALSE(observe());
  // The same index that worked a moment ago is refused, because the failed observation has
  // discarded the state it referred to.
  const auto after_failure = session_->element_target(app_, (*save)["index"].get<std::uint32_t>());
  ASSERT_FALSE(after_failure);
  EXPECT_EQ(after_failure.error().display(), "Pad has no current app state; call get_app_state first");
  // The failed look renumbered nothing: the index the agent remembers still names Save.
  ASSERT_EQ(sim({"unlock"}).exit_code, 0);
  const auto again = observe();
  ASSERT_TRUE(again) << again.error().display();
  const auto save_again = std::ranges::find(again->controls, nlohmann::json("Save"),
                                            [](const nlohmann::json& c) { return c["name"]; });
  ASSERT_NE(save_again, again->controls.end()) << again->text;
  // Save now comes second in the window but keeps its number; the new button must take another
  // one.
  EXPECT_EQ((*save_again)["index"], (*save)["index"]);
}

// Samples 35 ms apart until 110 ms have passed (four pauses) when nothing
// loads; up to 5 s while something does.
TEST_F(PipelineTest, SettlingLastsAsLongAsSomethingLoads) {
  struct Case {
    const char* name;
    nlohmann::json extra_children;
    std::chrono::milliseconds settles;
  };
  // The still progress bar settles as fast as a plain tree, since its value is the same from
  // sample to sample. The busy indicator never goes away, so that case runs to the upper limit.
  const std::vector<Case> cases{
      {"an unchanged tree", nlohmann::json::array(), 110ms},
      {"a busy indicator", {{{"role", "AXBusyIndicator"}, {"frame", {320, 10, 16, 16}}}}, 5000ms},
      {"a progress bar standing still",
       {{{"role", "AXProgressIndicator"}, {"value", "0.5"}, {"frame", {320, 10, 80, 8}}}},
       110ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load(pad_scene(c.extra_children));
    // This first look supplies the snapshot that the settling below compares with, and its own
    // sleeps are then cleared from the record.
    ASSERT_TRUE(observe());
    state().settle_pending = true;
    clock_.sleeps.clear();
    ASSERT_TRUE(observe());
    // Pauses come in steps of 35 ms, so the total passes the limit by less than one step: four
    // make 140 for the 110 ms limit, and 143 make 5005 for 5000.
    EXPECT_GE(clock_.slept(), c.settles);
    EXPECT_LT(clock_.slept(), c.settles + 35ms);
    EXPECT_FALSE(state().settle_pending);
  }
}

TEST_F(PipelineTest, AfterAFailureTheNextObservationWaitsOutTheSettleDelay) {
  load(pad_scene());
  ASSERT_TRUE(observe());
  ASSERT_EQ(sim({"lock"}).exit_code, 0);
  const auto locked = observe();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().display(), "Computer Use paused because the interactive login session is locked");
  // A failure drops the snapshot and the token and leaves the settle flag set, so the next
  // observation starts without a basis and waits first.
  EXPECT_TRUE(state().settle_pending);
  EXPECT_FALSE(state().semantic_snapshot.has_value());
  EXPECT_FALSE(state().observation_token.has_value());

  ASSERT_EQ(sim({"unlock"}).exit_code, 0);
  // Time that passes between the two observations counts towards the delay: 250 ms less these 100
  // leaves the 150 expected below.
  clock_.now += 100ms;
  clock_.sleeps.clear();
  ASSERT_TRUE(observe());
  ASSERT_FALSE(clock_.sleeps.empty());
  EXPECT_EQ(clock_.sleeps.front(), 150ms);  // the rest of 250 ms
  // No previous snapshot: the settle loop waits for two equal samples.
  EXPECT_EQ(clock_.sleeps.size(), 3u);
}

TEST_F(PipelineTest, AnUnmovedWindowReusesItsStreamAndAMovedOneStartsANewOne) {
  load(pad_scene());
  ASSERT_TRUE(observe());
  ASSERT_TRUE(observe());
  // Two observations of a window that stayed put share one stream.
  EXPECT_EQ(desktop_->capture.created, 1);
  // The first window seen already counts as a change, so the counter stands at 1 and not at 0.
  EXPECT_EQ(state().window_changes, 1u);

  // Moves window 11 by one point, from x 100 to 101. That is enough for a new capture key and thus
  // a new stream.
  ASSERT_EQ(sim({"move", "11", "101", "100"}).exit_code, 0);
  ASSERT_TRUE(observe());
  EXPECT_EQ(desktop_->capture.created, 2);
  EXPECT_EQ(state().window_changes, 2u);
  ASSERT_TRUE(state().observed_window);
  EXPECT_EQ(state().observed_window->x, 101);
}

TEST_F(PipelineTest, ARefusedWindowIsNotRetriedUntilItsKeyChanges) {
  load(pad_scene());
  desktop_->capture.refuse = true;
  const auto first = observe();
  ASSERT_TRUE(first) << first.error().display();  // the one-shot capture stands in
  ASSERT_TRUE(observe());
  // Refused starts are counted as well, so a count of 1 after two observations shows that the
  // second did not try again.
  EXPECT_EQ(desktop_->capture.created, 1);
  const auto refused = events_with(kStartRefused);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(field(refused[0], "key"), "ApplicationCaptureKey { pid: " + std::to_string(*first->app.pid) +
                                          ", x: 100, y: 100, width: 400, height: 300 }");

  // A new y gives the window a new key, and the earlier refusal no longer applies to it. Starts
  // are still refused, but one more attempt is made.
  ASSERT_EQ(sim({"move", "11", "100", "99"}).exit_code, 0);
  ASSERT_TRUE(observe());
  EXPECT_EQ(desktop_->capture.created, 2);
}

TEST_F(PipelineTest, AWindowChangeDuringCaptureIsRetriedOnceThenReported) {
  // The scene moves the window between reads, so the retry meets the same trouble as the first
  // attempt and the observation has to end in an error.
  load(pad_scene(nlohmann::json::array(), {{"moves_between_reads", true}}));
  const auto obs = observe();
  ASSERT_FALSE(obs);
  EXPECT_EQ(obs.error().display(),
            "screen capture failed: Pad changed windows while Computer Use was capturing it; retry the scoped "
            "observation");
  EXPECT_EQ(events_with(kRetrying).size(), 1u);
  EXPECT_TRUE(state().settle_pending);
  // The stream is given up with the failed observation, so the next one cannot pick up a stream of
  // a window that has moved.
  EXPECT_FALSE(state().persistent_capture.has_value());
}

TEST_F(PipelineTest, AnApplicationWithoutAWindowIsReopenedOnce) {
  struct Case {
    std::string name;
    nlohmann::json window_overrides;  // null: no window at all
    bool restored;
  };
  const std::vector<Case> cases = {{"hidden until reopened", {{"hidden_until_reopen", true}}, true},
                                   {"no window at all", nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null override means no window at all: the scene is built with an empty object in its
    // place, and its window list is emptied afterwards.
    auto scene = pad_scene(nlohmann::json::array(), c.window_overrides.is_null() ? nlohmann::json::object()
                                                                                 : c.window_overrides);
    if (c.window_overrides.is_null()) scene["applications"][0]["windows"] = nlohmann::json::array();
    load(scene);
    const auto obs = observe();
    // The reopen is requested once in both cases; when it brings no window back, the observation
    // fails and does not ask again.
    EXPECT_EQ(events_with(kReopening).size(), 1u);
    if (c.restored) {
      ASSERT_TRUE(obs) << obs.error().display();
      EXPECT_TRUE(events_with(kReopenFailed).empty());
    } else {
      ASSERT_FALSE(obs);
      EXPECT_EQ(obs.error().display(), "semantic UI state is unavailable: pid " + std::to_string(*app_.pid) +
                                           " has no visible Accessibility window frame");
      const auto warned = events_with(kReopenFailed);
      ASSERT_EQ(warned.size(), 1u);
      // The warning carries the same error as the caller gets, so the log and the answer agree.
      EXPECT_EQ(field(warned[0], "error"), obs.error().display());
    }
    // Ends this case by hand so that the next one loads a desktop of its own, with a new sink
    // whose event counts start at zero. GoogleTest calls TearDown once more after the test body,
    // so it has to bear being called twice.
    TearDown();
    sink_ = std::make_shared<cua::events::CapturingSink>();
    cua::events::set_sink(sink_);
  }
}

TEST_F(PipelineTest, OnlyAnObservationOfTwoSecondsOrMoreIsSlow) {
  // The pair brackets the threshold: 1900 ms stays quiet, and exactly 2000 ms already counts as
  // slow.
  for (const auto& [capture_time, slow] : {std::pair{1900ms, false}, std::pair{2000ms, true}}) {
    SCOPED_TRACE(capture_time.count());
    load(pad_scene());
    // Starting the capture moves the fake clock forward. Nothing else does during this
    // observation, which is why the total can be compared exactly. The hook keeps its own copy of
    // the duration.
    desktop_->capture.on_start = [this, d = capture_time] { clock_.now += d; };
    const auto obs = observe();
    ASSERT_TRUE(obs) << obs.error().display();
    const auto events = events_with(kSlow);
    ASSERT_EQ(events.size(), slow ? 1u : 0u);
    ASSERT_TRUE(session_->last_timing());
    EXPECT_EQ(session_->last_timing()->total_ms, static_cast<std::uint64_t>(capture_time.count()));
    if (slow) {
      EXPECT_EQ(field(events[0], "total_ms"), "2000");
      EXPECT_EQ(field(events[0], "capture_ms"), "2000");
      EXPECT_EQ(field(events[0], "app"), "org.test.pad");
    }
    TearDown();
    sink_ = std::make_shared<cua::events::CapturingSink>();
    cua::events::set_sink(sink_);
  }
}

TEST_F(PipelineTest, DroppingTheSessionStopsTheStreamThenReleasesTheFocus) {
  load(pad_scene());
  ASSERT_TRUE(observe());
  ASSERT_TRUE(state().persistent_capture.has_value());
  state().synthetic_focus = cua::SyntheticFocus{*app_.pid, 11};
  // Clears what the observation itself logged, so the list below holds only what the teardown
  // does.
  desktop_->log.lines.clear();
  session_.reset();
  const std::string pid = std::to_string(*app_.pid);
  // The order is part of the check: the stream stops before the focus is released. The release
  // sends three events to the process, two for window 0 and one for window 11, the window that
  // held the synthetic focus.
  EXPECT_EQ(desktop_->log.lines,
            (std::vector<std::string>{"stream stop", "appkit " + pid + " window 0", "appkit " + pid + " window 0",
                                      "appkit " + pid + " window 11"}));
}

TEST_F(PipelineTest, BindingToAnotherProcessStartsAfresh) {
  load(pad_scene());
  ASSERT_TRUE(observe());
  auto& s = state();
  s.synthetic_focus = cua::SyntheticFocus{*app_.pid, 11};
  desktop_->log.lines.clear();
  s.bind_to_process(*app_.pid);  // the same process: nothing changes
  // Binding again to the same pid must be harmless, or an observation of an unchanged application
  // would lose its snapshot and stream.
  EXPECT_TRUE(s.semantic_snapshot && s.persistent_capture && s.observed_window);
  s.bind_to_process(*app_.pid + 1);
  // The snapshot, stream, window, token and focus all describe the old process, so not one of them
  // may survive the change of pid.
  EXPECT_FALSE(s.semantic_snapshot || s.persistent_capture || s.observed_window || s.observation_token ||
               s.synthetic_focus);
  EXPECT_EQ(s.bound_process, *app_.pid + 1);
  ASSERT_EQ(desktop_->log.lines.size(), 4u);
  // The order is the reverse of dropping the session: the three focus events go first, still to
  // the old pid, and the stream stops last.
  EXPECT_EQ(desktop_->log.lines.front(), "appkit " + std::to_string(*app_.pid) + " window 0");
  EXPECT_EQ(desktop_->log.lines.back(), "stream stop");
}

// ---- the pure pieces ---------------------------------------------------------

cua::Frame frame_of(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4, 0x80);
  auto png = cua::encode_rgba_png(rgba, w, h);
  EXPECT_TRUE(png);
  return {*png, w, h, static_cast<float>(w), static_cast<float>(h), 1.0f, nullptr};
}

TEST(FrameCheck, EachFaultHasItsMessage) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    std::function<void(cua::Frame&)> spoil;
    std::string message;  // empty: the frame passes
  };
  // The faults are chosen to reach successive checks. Overwriting byte 1 breaks the P of the PNG
  // signature. Cutting to 40 bytes keeps the signature and the header chunk, 33 bytes together, so
  // the failure comes from decoding. A width of 5 is valid in itself but disagrees with an image 4
  // pixels wide.
  const std::vector<Case> cases = {
      {"sound", [](cua::Frame&) {}, ""},
      {"no bytes", [](cua::Frame& f) { f.png.clear(); }, "capture returned an empty frame or invalid geometry"},
      {"zero width", [](cua::Frame& f) { f.width = 0; }, "capture returned an empty frame or invalid geometry"},
      {"NaN scale", [nan](cua::Frame& f) { f.scale = nan; }, "capture returned an empty frame or invalid geometry"},
      {"negative height", [](cua::Frame& f) { f.logical_height = -1; },
       "capture returned an empty frame or invalid geometry"},
      {"not a PNG", [](cua::Frame& f) { f.png[1] = 'X'; }, "capture returned invalid PNG bytes"},
      {"truncated", [](cua::Frame& f) { f.png.resize(40); }, "capture returned invalid image bytes: "},
      {"metadata wider than the image", [](cua::Frame& f) { f.width = 5; },
       "capture pixel dimensions do not match frame metadata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cua::Frame f = frame_of(4, 3);
    c.spoil(f);
    const auto checked = cua::check_frame(f);
    if (c.message.empty()) {
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_TRUE(checked.error().starts_with(c.message)) << checked.error();
      // A message that ends in a colon and a space is a prefix, and the decoder's own explanation
      // has to follow it.
      if (c.message.ends_with(": ")) {
        EXPECT_GT(checked.error().size(), c.message.size());
      }
    }
  }
}

TEST(ObservationRevision, ChangesWithTheSemanticRevisionOrOnePngByte) {
  const std::vector<std::uint8_t> png = frame_of(4, 3).png;
  std::vector<std::uint8_t> one_byte_off = png;
  // Flips one bit of the last byte and keeps the length, so the hash has to cover the image to its
  // end.
  one_byte_off.back() ^= 1;
  const std::uint64_t base = cua::observation_revision(7, png);
  EXPECT_EQ(cua::observation_revision(7, png), base);
  EXPECT_NE(cua::observation_revision(8, png), base);
  EXPECT_NE(cua::observation_revision(7, one_byte_off), base);
  // The length is hashed before the bytes: moving a byte across the boundary shows.
  const std::vector<std::uint8_t> empty;
  // An empty image against eight zero bytes, with the same semantic revision: the lengths hashed
  // first, 0 and 8, already set them apart.
  EXPECT_NE(cua::observation_revision(0, empty), cua::observation_revision(0, std::vector<std::uint8_t>(8, 0)));
}

TEST(ApplicationCaptureKey, RoundsHalvesAwayFromZeroAndPrintsItsDebugForm) {
  // The halves tell the rounding rules apart: 0.5 gives 1 and 24.5 gives 25, where rounding to
  // even would give 0 and 24. -2.5 gives -3, where rounding halves up would give -2. 1279.4 is an
  // ordinary case and gives 1279.
  const auto key = cua::ApplicationCaptureKey::of_window(412, {0.5, 24.5, 1279.4, -2.5});
  EXPECT_EQ(key, (cua::ApplicationCaptureKey{412, 1, 25, 1279, -3}));
  EXPECT_EQ(cua::ApplicationCaptureKey::of_window(412, {0, 25, 1280, 775}).debug_string(),
            "ApplicationCaptureKey { pid: 412, x: 0, y: 25, width: 1280, height: 775 }");
}

TEST(ObservationNotice, AbsentWithoutReasonsElseTheFixedTextAndTheCodes) {
  // Without reasons there is no notice at all, not an empty one, so callers can test for its
  // presence.
  EXPECT_FALSE(cua::observation_notice({}));
  const auto notice = cua::observation_notice({"a_reason", "another"});
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->starts_with("Observation metadata status [observation_only]: observed_window semantic"));
  // The codes come last, in the order given and joined by a comma and a space. The fixed text is
  // compared only at its beginning and its end.
  EXPECT_TRUE(notice->ends_with("switching input methods. Reasons: a_reason, another"));
}

}  // namespace
}  // namespace pipetest
