// The parts that run on their own threads: the capture stream and the Spotlight query.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sim_fixture.h"

namespace simtest {
namespace {

// Editor, used a day ago, meets the limit of 14 days; Idle, used 30 days ago, does not.
constexpr std::string_view kRecentApps =
    "kMDItemContentType == \"com.apple.application-bundle\" && kMDItemFSName == \"*.app\" && "
    "kMDItemLastUsedDate_Ranking >= $time.today(-14)";

// Collects what a stream delivers. The handlers write on the stream's thread and the tests read on
// theirs, so the members are used under the mutex while the stream runs. The handlers keep a
// pointer to this object, so declare it before the stream, which is then destroyed first.
struct Frames {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::shared_ptr<const p::PixelBuffer>> frames;
  std::optional<std::string> stopped;
  std::thread::id thread;

  p::StreamHandlers handlers() {
    return {[this](std::shared_ptr<const p::PixelBuffer> f) {
              std::lock_guard g(m);
              thread = std::this_thread::get_id();
              frames.push_back(std::move(f));
              cv.notify_all();
            },
            [this](std::string e) {
              std::lock_guard g(m);
              stopped = std::move(e);
              cv.notify_all();
            }};
  }
  // Counts frames since the start, not since the last call. A stop also ends the wait, and the
  // second condition then decides: waiting for 3 on a stream that stops after 2 returns false at
  // once.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock l(m);
    return cv.wait_for(l, limit, [&] { return frames.size() >= n || stopped; }) && frames.size() >= n;
  }
};

class Live : public SimDesktop {
 protected:
  // The application must be running, as its pid goes into the filter. The rectangle is the base
  // scene's window frame, and 400 by 300 pixels for 400 by 300 points keeps the scale at one.
  std::unique_ptr<p::Stream> stream_for(const std::string& id, Frames& frames) {
    p::StreamConfiguration config;
    config.source_rect = p::Rect{100, 50, 400, 300};
    config.width = 400;
    config.height = 300;
    auto stream = desk().screen_capture().create_stream(p::ContentFilter{1, {running(id)->pid}}, config);
    // Connected before the caller starts the stream, so the first frame is not missed.
    EXPECT_TRUE(stream->add_screen_output(frames.handlers()));
    return stream;
  }
};

TEST_F(Live, StreamDeliversFramesOnItsOwnThread) {
  load(base_scene());
  const auto content = desk().screen_capture().shareable_content(std::chrono::milliseconds(800));
  ASSERT_TRUE(content);
  EXPECT_EQ(content->displays.size(), 2u);
  Frames frames;
  auto stream = stream_for("org.test.editor", frames);
  ASSERT_TRUE(stream->start(std::chrono::milliseconds(800)));
  // Nothing on the desktop changes here, so by default a stream repeats the same picture.
  ASSERT_TRUE(frames.wait_for(3, std::chrono::seconds(3)));
  stream->stop();
  std::lock_guard g(frames.m);
  EXPECT_NE(frames.thread, std::this_thread::get_id());
  const auto& f = *frames.frames.front();
  EXPECT_EQ(f.width, 400u);
  EXPECT_EQ(f.height, 300u);
  // Four bytes per pixel and no padding between rows: 480000 bytes. The size must hold before
  // single bytes are read.
  ASSERT_EQ(f.bytes.size(), 400u * 300u * 4u);
  // The window's border is at the frame's edge (one pixel per point).
  EXPECT_EQ(f.bytes[0], 0x40);
  EXPECT_EQ(f.bytes[3], 0xff);
}

TEST_F(Live, StreamFaults) {
  json scene = base_scene();
  scene["faults"] = {{"stream", {{"stop_after_frames", 2}, {"stop_error", "display went to sleep"}}}};
  load(scene);
  Frames frames;
  auto stream = stream_for("org.test.editor", frames);
  ASSERT_TRUE(stream->start(std::chrono::milliseconds(800)));
  {
    // Waits for the stop itself, because wait_for() would return as soon as enough frames had
    // arrived.
    std::unique_lock l(frames.m);
    ASSERT_TRUE(frames.cv.wait_for(l, std::chrono::seconds(3), [&] { return frames.stopped.has_value(); }));
    EXPECT_EQ(*frames.stopped, "display went to sleep");
    // Both frames came before the stop, and none is added while the lock is held.
    EXPECT_EQ(frames.frames.size(), 2u);
  }
  stream.reset();

  // In "changes" mode a still picture is delivered once.
  scene["faults"] = {{"stream", {{"mode", "changes"}}}};
  load(scene);
  Frames still;
  auto once = stream_for("org.test.editor", still);
  ASSERT_TRUE(once->start(std::chrono::milliseconds(800)));
  ASSERT_TRUE(still.wait_for(1, std::chrono::seconds(2)));
  // Proving that no second frame comes costs the full 300 ms. A longer limit would only slow the
  // test.
  EXPECT_FALSE(still.wait_for(2, std::chrono::milliseconds(300)));
  // Moving the window 10 points to the right changes the captured area, which brings the second
  // frame.
  ASSERT_EQ(sim({"move", "Doc", "110", "50"}).exit_code, 0);
  EXPECT_TRUE(still.wait_for(2, std::chrono::seconds(2)));
  once.reset();

  scene["faults"] = {{"stream", {{"mode", "never"}, {"content_timeout", false}}}};
  load(scene);
  Frames none;
  auto silent = stream_for("org.test.editor", none);
  // Starting succeeds even though no frame follows, so a started stream is no proof of a picture.
  ASSERT_TRUE(silent->start(std::chrono::milliseconds(800)));
  EXPECT_FALSE(none.wait_for(1, std::chrono::milliseconds(300)));

  scene["faults"] = {{"stream", {{"content_timeout", true}}}};
  load(scene);
  const auto content = desk().screen_capture().shareable_content(std::chrono::milliseconds(100));
  ASSERT_FALSE(content);
  EXPECT_TRUE(content.error().timed_out);
}

// The two lists run in parallel: counts[i] is the number of results at the moment of seen[i]. The
// observer fills them under the mutex.
struct Notes {
  std::mutex m;
  std::vector<p::QueryNotification> seen;
  std::vector<std::size_t> counts;
};

TEST_F(Live, SpotlightFindsRecentAppsAndFollowsChanges) {
  json scene = base_scene();
  // An entry in addition to the scene's applications. Its negative use count must come back
  // unchanged.
  scene["spotlight"] = {{{"path", "/System/Volumes/Data/Applications/Gone.app"},
                         {"display_name", "Gone.app"}, {"last_used", {{"days_ago", 2}}}, {"use_count", -5}}};
  load(scene);
  auto query = desk().spotlight().create_query(kRecentApps);
  ASSERT_TRUE(query);
  query->set_search_scope({std::string(p::kQueryScopeComputer)});
  Notes notes;
  p::MetadataQuery* q = query.get();
  std::thread::id run_thread;
  query->set_observer([&](p::QueryNotification n) {
    // Updates are held back while the results are counted, so the count belongs to this
    // notification, and released at the end.
    q->disable_updates();
    std::lock_guard g(notes.m);
    run_thread = std::this_thread::get_id();
    notes.seen.push_back(n);
    notes.counts.push_back(q->result_count());
    q->enable_updates();
  });
  ASSERT_TRUE(query->execute(true));
  // The notifications are delivered on the thread that calls run(), which stays there until the
  // query is stopped.
  std::thread runner([&] { query->run(); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(notes.m);
    return !notes.seen.empty();
  }));
  {
    std::lock_guard g(notes.m);
    EXPECT_EQ(notes.seen[0], p::QueryNotification::DidFinish);
    EXPECT_EQ(run_thread, runner.get_id());
    // Editor (1 day) and the extra entry (2 days); Idle was used 30 days ago.
    EXPECT_EQ(notes.counts[0], 2u);
  }
  EXPECT_EQ(query->result_attribute(0, "kMDItemPath"), p::Value(dir() + "/Applications/Editor.app"));
  EXPECT_EQ(query->result_attribute(0, "kMDItemUseCount"), p::integer_value(7));
  EXPECT_TRUE(query->result_attribute(0, "kMDItemLastUsedDate_Ranking")->is<p::Date>());
  EXPECT_EQ(query->result_attribute(1, "kMDItemUseCount"), p::integer_value(-5));
  // There are two results, so index 5 is out of range and gives an empty value.
  EXPECT_FALSE(query->result_attribute(5, "kMDItemPath").has_value());
  // A change of the desktop arrives as an update.
  ASSERT_EQ(sim({"launch", "Idle"}).exit_code, 0);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard g(notes.m);
    // The list cannot be empty here, because the first wait saw an entry and nothing removes any.
    return notes.seen.back() == p::QueryNotification::DidUpdate;
  }));
  // Stopping comes first: join() would otherwise wait for a run() that does not return.
  query->stop();
  runner.join();
}

TEST_F(Live, SpotlightFaults) {
  json scene = base_scene();
  load(scene);
  EXPECT_EQ(desk().spotlight().create_query("kMDItemFSName ==="), nullptr);  // a syntax error
  // The failures come at different stages: one yields no query at all, the other a query that
  // refuses to execute.
  for (const char* fail : {"create", "execute"}) {
    scene["faults"] = {{"spotlight", {{"fail", fail}}}};
    load(scene);
    auto query = desk().spotlight().create_query(kRecentApps);
    if (std::string(fail) == "create") {
      EXPECT_EQ(query, nullptr);
    } else {
      ASSERT_TRUE(query);
      EXPECT_FALSE(query->execute(true));
    }
  }
  scene["faults"] = {{"spotlight", {{"finish_delay_ms", 500}, {"fail", "stop_after_finish"}}}};
  load(scene);
  auto query = desk().spotlight().create_query(kRecentApps);
  ASSERT_TRUE(query && query->execute(true));
  // The clock starts after execute(), so the delay of 500 ms has to pass inside run().
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int> finished{0};
  // Adds 1 for a finish and 0 for other notifications, so the final 1 means a single finish.
  query->set_observer([&](p::QueryNotification n) { finished += n == p::QueryNotification::DidFinish; });
  query->run();  // returns by itself: the query stops after its late finish
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(finished.load(), 1);
}

}  // namespace
}  // namespace simtest
