/*
 * Drives the application catalog through a scripted metadata query, so that gathering, updates,
 * failures and recovery happen exactly when a test asks for them. A test queues steps, the query's
 * run loop on the catalog thread turns them into notifications, and the test waits on the catalog
 * state's condition variable before it takes a snapshot. The script is shared between the test and
 * the query and has its own mutex, separate from the lock of the catalog state. Results have to be
 * in place before the catalog starts, and an End step is what lets a running loop return. The last
 * tests need no thread: they set the state or read the query directly.
 */
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <stdexcept>
#include <thread>

#include "apps_fixture.h"
#include "cua/app_catalog.h"
#include "cua/events.h"

namespace appstest {
namespace {

namespace catalog = cua::app_catalog;
using namespace std::chrono_literals;
using Item = std::map<std::string, p::Value>;

// What the test tells the query's run loop to do next.
enum class Step { Update, Finish, ThrowingUpdate, End };

// A query whose run loop delivers exactly the notifications the test sends.
class ScriptedQuery : public p::MetadataQuery {
 public:
  // Owned jointly by the fake Spotlight and its queries, so it stays alive as long as either side
  // uses it. The mutex guards the steps and the thread name. The results are read without it, so a
  // test must fill them before it starts the catalog.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::deque<Step> steps;
    std::vector<Item> results;
    std::string thread_name;
    std::vector<std::string> scopes;
    bool wants_updates = false;
    std::atomic<bool> execute_fails = false;
    std::atomic<bool> throw_on_count = false;
    std::atomic<int> disabled = 0;
  };
  explicit ScriptedQuery(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  void set_search_scope(std::vector<std::string> scopes) override { s_->scopes = std::move(scopes); }
  void set_observer(std::function<void(p::QueryNotification)> o) override { observer_ = std::move(o); }
  bool execute(bool wants_updates) override {
    s_->wants_updates = wants_updates;
    // Lets a test make the start fail after the query was created, which is a different failure
    // from create_query returning null.
    return !s_->execute_fails;
  }
  // Stands in for the platform's run loop: it blocks until a step arrives, delivers it to the
  // observer on this thread and returns only on End. Steps are handled one at a time, in the order
  // they were sent.
  void run() override {
    // The expected name "cua-app-catalog" has 15 characters, so with its terminating zero it just
    // fits.
    std::array<char, 16> name{};
    ::pthread_getname_np(::pthread_self(), name.data(), name.size());
    {
      std::lock_guard g(s_->m);
      s_->thread_name = name.data();
    }
    for (;;) {
      Step step;
      {
        std::unique_lock lock(s_->m);
        // The predicate covers steps queued before the loop began to wait, as well as spurious
        // wakeups.
        s_->cv.wait(lock, [&] { return !s_->steps.empty(); });
        step = s_->steps.front();
        s_->steps.pop_front();
        // Set anew for each step, so only a ThrowingUpdate makes result_count throw, and the next
        // ordinary update works again.
        s_->throw_on_count = step == Step::ThrowingUpdate;
      }
      if (step == Step::End) return;
      // Called after the lock is released, so the handler can run while the test queues further
      // steps. A ThrowingUpdate reaches the observer as a plain DidUpdate; the failure comes from
      // reading the results.
      observer_(step == Step::Finish ? p::QueryNotification::DidFinish : p::QueryNotification::DidUpdate);
    }
  }
  // Does nothing, so a test that started the loop has to send End to let it return.
  void stop() override {}
  // Counts calls instead of setting a flag, so the total returns to 0 only if each disable was
  // matched by an enable.
  void disable_updates() override { ++s_->disabled; }
  void enable_updates() override { --s_->disabled; }
  std::size_t result_count() override {
    if (s_->throw_on_count) throw std::runtime_error("result count failed");
    return s_->results.size();
  }
  std::optional<p::Value> result_attribute(std::size_t index, std::string_view name) override {
    // An index past the end and an attribute the item lacks both read as missing, so a sparse Item
    // is enough to test absent metadata.
    if (index >= s_->results.size()) return std::nullopt;
    const auto it = s_->results[index].find(std::string(name));
    if (it == s_->results[index].end()) return std::nullopt;
    return it->second;
  }

 private:
  std::shared_ptr<Shared> s_;
  std::function<void(p::QueryNotification)> observer_;
};

// Every query it creates works on the same shared script, so a test can set things up before the
// catalog thread creates its query.
class ScriptedSpotlight : public p::Spotlight {
 public:
  std::shared_ptr<ScriptedQuery::Shared> shared = std::make_shared<ScriptedQuery::Shared>();
  bool creatable = true;
  std::string query_text;
  std::unique_ptr<p::MetadataQuery> create_query(std::string_view text) override {
    // Recorded before the creatable check, so the text is kept even when creation is made to fail.
    query_text = text;
    if (!creatable) return nullptr;
    return std::make_unique<ScriptedQuery>(shared);
  }
};

class CatalogDesktop : public FakeDesktop {
 public:
  ScriptedSpotlight spot;
  p::Spotlight& spotlight() override { return spot; }
};

class Catalog : public ::testing::Test {
 protected:
  Catalog() : desk_(std::make_shared<CatalogDesktop>()), installed_(desk_) {}

  // The lock is released before the notification, so the woken loop does not have to wait for it.
  void send(Step step) {
    {
      std::lock_guard g(shared().m);
      shared().steps.push_back(step);
    }
    shared().cv.notify_all();
  }
  // Waits (generously bounded) until the state satisfies `pred`.
  template <class F>
  bool state_reaches(F pred) {
    std::unique_lock lock(state_->lock);
    // The predicate is checked before any waiting, so a change that has already happened is not
    // missed. It runs with the state's lock held, and false means that 30 seconds passed without
    // it.
    return state_->changed.wait_for(lock, 30s, [&] { return pred(*state_); });
  }
  ScriptedQuery::Shared& shared() { return *desk_->spot.shared; }
  // Creates a real folder under any name, with or without a bundle suffix, because the catalog
  // keeps only paths that exist as folders.
  std::string app_folder(const std::string& name) {
    const std::string path = tmp_.path() + "/" + name;
    fs::create_directories(path);
    return path;
  }

  testlib::TempDir tmp_;
  std::shared_ptr<CatalogDesktop> desk_;
  p::ScopedBackend installed_;
  std::shared_ptr<catalog::CatalogState> state_ = std::make_shared<catalog::CatalogState>();
};

TEST_F(Catalog, BecomesUsableOnlyWithTheFinishAndFailsWhenItsLoopEnds) {
  shared().results = {Item{{"kMDItemPath", p::Value(app_folder("Editor.app"))},
                           {"kMDItemDisplayName", p::Value(std::string("Editor"))}}};
  catalog::start_catalog(state_);
  // No step has been sent yet, so the loop is still waiting and the snapshot has nothing to offer.
  auto snap = catalog::snapshot_of(*state_);
  EXPECT_FALSE(snap.usable);
  EXPECT_TRUE(snap.entries.empty());

  send(Step::Update);
  // The generation shows that the update was processed, which makes the next check meaningful:
  // results have been read, but readiness waits for Finish.
  ASSERT_TRUE(state_reaches([](auto& s) { return s.generation == 1; }));
  snap = catalog::snapshot_of(*state_);
  EXPECT_FALSE(snap.usable);  // still gathering

  send(Step::Finish);
  ASSERT_TRUE(state_reaches([](auto& s) { return s.ready; }));
  snap = catalog::snapshot_of(*state_);
  ASSERT_TRUE(snap.usable);
  ASSERT_EQ(snap.entries.size(), 1u);
  EXPECT_EQ(snap.entries[0].display_name, "Editor");
  EXPECT_EQ(desk_->spot.query_text, catalog::kQueryText);
  {
    // The thread name was written under this lock on the catalog thread.
    std::lock_guard g(shared().m);
    EXPECT_EQ(shared().thread_name, "cua-app-catalog");
    EXPECT_EQ(shared().scopes, std::vector<std::string>{"kMDQueryScopeComputer"});
    EXPECT_TRUE(shared().wants_updates);
    EXPECT_EQ(shared().disabled, 0);  // updates resumed after every read
  }

  // The loop returns without an error, yet the catalog counts as failed, because nothing would
  // keep it up to date any more. The snapshot then drops the entries it had.
  send(Step::End);
  ASSERT_TRUE(state_reaches([](auto& s) { return s.failed; }));
  snap = catalog::snapshot_of(*state_);
  EXPECT_FALSE(snap.usable);
  EXPECT_TRUE(snap.entries.empty());
}

TEST_F(Catalog, HandlerFailureIsReportedAndALaterGatheringRecovers) {
  auto sink = std::make_shared<cua::events::CapturingSink>();
  // Installed before the catalog starts, so events from its thread are captured from the
  // beginning.
  cua::events::ScopedSink scoped(sink);
  catalog::start_catalog(state_);
  send(Step::Finish);
  // There are no results here; an empty gathering still makes the catalog ready once it finishes.
  ASSERT_TRUE(state_reaches([](auto& s) { return s.ready; }));
  send(Step::ThrowingUpdate);
  ASSERT_TRUE(state_reaches([](auto& s) { return s.failed; }));
  EXPECT_FALSE(catalog::snapshot_of(*state_).usable);
  // The warning follows the state change on the catalog thread.
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (sink->events().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  const auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "brisq_cua::app_catalog::native");
  EXPECT_EQ(events[0].level, cua::events::Level::Warn);
  EXPECT_EQ(events[0].message, "app metadata callback failed; using fallback");

  // An ordinary update is enough to recover: it clears the failure, and the readiness from the
  // earlier Finish still stands.
  send(Step::Update);
  ASSERT_TRUE(state_reaches([](auto& s) { return !s.failed; }));
  EXPECT_TRUE(catalog::snapshot_of(*state_).usable);
  // Lets the catalog thread's loop return before the test's objects go away.
  send(Step::End);
  ASSERT_TRUE(state_reaches([](auto& s) { return s.failed; }));
}

TEST_F(Catalog, QueryThatCannotBeCreatedOrStartedFails) {
  desk_->spot.creatable = false;
  catalog::start_catalog(state_);
  ASSERT_TRUE(state_reaches([](auto& s) { return s.failed; }));
  EXPECT_FALSE(state_->ready);

  desk_->spot.creatable = true;
  shared().execute_fails = true;
  // The first state already has failed set, so waiting on it again would succeed at once and prove
  // nothing about the second start.
  auto second = std::make_shared<catalog::CatalogState>();
  state_ = second;
  catalog::start_catalog(state_);
  ASSERT_TRUE(state_reaches([](auto& s) { return s.failed; }));
}

TEST_F(Catalog, DiagnosticsLineOnlyForExactlyOne) {
  const char* saved = std::getenv("BRISQ_CUA_DIAGNOSTICS");
  // Copied because the pointer from getenv may not survive the setenv calls below; afterwards
  // saved serves only to tell whether the variable was set.
  const std::string saved_value = saved ? saved : "";
  for (const auto& [value, expected] :
       std::vector<std::pair<std::string, std::string>>{
           {"1", "brisq-cua app_catalog ready=false failed=false generation=0 count=0\n"},
           {"true", ""},
           {"01", ""}}) {
    ::setenv("BRISQ_CUA_DIAGNOSTICS", value.c_str(), 1);
    ::testing::internal::CaptureStderr();
    (void)catalog::snapshot_of(*state_);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected) << value;
  }
  // No catalog thread runs in this test, so the fields can be set without the lock. The line
  // prints both flags as they stand, even when ready and failed are true together.
  state_->ready = true;
  state_->failed = true;
  state_->generation = 7;
  state_->entries.resize(2);
  ::setenv("BRISQ_CUA_DIAGNOSTICS", "1", 1);
  ::testing::internal::CaptureStderr();
  (void)catalog::snapshot_of(*state_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "brisq-cua app_catalog ready=true failed=true generation=7 count=2\n");
  if (saved) {
    ::setenv("BRISQ_CUA_DIAGNOSTICS", saved_value.c_str(), 1);
  } else {
    ::unsetenv("BRISQ_CUA_DIAGNOSTICS");
  }
}

TEST_F(Catalog, ResultsBecomeEntriesOnlyForExistingBundleFolders) {
  const std::string upper = app_folder("Loud.APP");
  const std::string plain = app_folder("Plain.app");
  const std::string named = app_folder("Named.app");
  const std::string not_app = app_folder("Folder");
  const std::string dot_app = app_folder(".app");
  std::ofstream(tmp_.path() + "/File.app") << "x";
  // The first three items are kept and show how fields are read. The others are dropped: a path
  // that does not exist, a folder without the suffix, a folder named only ".app", a plain file, a
  // relative path, a URL value in place of a string, and an item with no path.
  shared().results = {
      Item{{"kMDItemPath", p::Value(upper)},
           {"kMDItemDisplayName", p::Value(std::string("Loud.APP"))},
           {"kMDItemLastUsedDate_Ranking", p::Value(p::Date{1234.9})},
           {"kMDItemUseCount", p::integer_value(5)}},
      Item{{"kMDItemPath", p::Value(plain)},
           {"kMDItemLastUsedDate_Ranking", p::Value(std::string("yesterday"))},
           {"kMDItemUseCount", p::integer_value(-3)}},
      Item{{"kMDItemPath", p::Value(named)},
           {"kMDItemDisplayName", p::Value(std::string("Named.app"))},
           {"kMDItemLastUsedDate_Ranking", p::Value(p::Date{-10.5})}},
      Item{{"kMDItemPath", p::Value(tmp_.path() + "/Gone.app")}},
      Item{{"kMDItemPath", p::Value(not_app)}},
      Item{{"kMDItemPath", p::Value(dot_app)}},
      Item{{"kMDItemPath", p::Value(tmp_.path() + "/File.app")}},
      Item{{"kMDItemPath", p::Value(std::string("relative/Rel.app"))}},
      Item{{"kMDItemPath", p::Value(p::Url{"file://" + plain})}},
      Item{},
  };
  // Used without a run loop: read_result only asks it for attributes, so everything happens on the
  // test's own thread.
  ScriptedQuery query(desk_->spot.shared);
  std::vector<catalog::CatalogEntry> entries;
  for (std::size_t i = 0; i < shared().results.size(); ++i) {
    if (auto e = catalog::read_result(query, i)) entries.push_back(*e);
  }
  // Dates lose their fraction towards zero: 1234.9 becomes 1234 and -10.5 becomes -10. A date of
  // the wrong type and a negative count become missing without losing the entry. The suffix is
  // accepted in capitals for the folder, but only a lower-case ".app" is cut from the name, so
  // "Loud.APP" stays whole. Without a display name, "Plain" comes from the folder.
  const std::vector<catalog::CatalogEntry> expected = {
      {1234, 5u, upper, "Loud.APP"},
      {std::nullopt, std::nullopt, plain, "Plain"},
      {-10, std::nullopt, named, "Named"},
  };
  EXPECT_EQ(entries, expected);
}

}  // namespace
}  // namespace appstest
