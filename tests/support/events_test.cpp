/*
 * Checks that events reach the one sink installed for the process, filtered by its level, and that
 * diagnostic lines go to standard error when an environment variable allows it. The sink, the
 * environment and descriptor 2 are shared by the whole process, so each test has to put back what
 * it changed. Scoped sinks do this for events; the fixture and its capture helper do it for
 * diagnostics.
 */
#include "cua/events.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace {

using cua::events::Level;

TEST(Events, WithoutASinkNothingIsEnabled) {
  // set_sink hands back the sink it replaces, so this both proves that none was installed and
  // leaves none for the checks below.
  ASSERT_EQ(cua::events::set_sink(nullptr), nullptr) << "no sink is installed by default";
  for (const Level level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
    EXPECT_FALSE(cua::events::enabled("brisq_cua::session", level));
  }
  // There is nothing to inspect here: the test passes if emitting without a sink simply returns.
  cua::events::emit("brisq_cua::session", Level::Error, "dropped", {{"app", "x"}});
}

TEST(Events, CapturingSinkKeepsEventsAtOrAboveItsLevel) {
  const auto sink = std::make_shared<cua::events::CapturingSink>(Level::Info);
  const cua::events::ScopedSink scope(sink);

  EXPECT_FALSE(cua::events::enabled("brisq_cua::session", Level::Debug));
  EXPECT_TRUE(cua::events::enabled("brisq_cua::session", Level::Info));
  cua::events::emit("brisq_cua::session", Level::Trace, "trace");
  cua::events::emit("brisq_cua::session", Level::Debug, "debug");
  cua::events::emit("brisq_cua::session", Level::Info, "Computer Use connected",
                    {{"app", "com.example"}, {"total_ms", "12"}});
  cua::events::emit("brisq_cua::app_catalog", Level::Warn, "warn", {{"error", "boom"}});
  cua::events::emit("brisq_cua::ipc", Level::Error, "error");

  const auto events = sink->events();
  // Trace and Debug fall below Info, so three of the five events remain, in the order they were
  // emitted.
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[0].target, "brisq_cua::session");
  EXPECT_EQ(events[0].level, Level::Info);
  EXPECT_EQ(events[0].message, "Computer Use connected");
  EXPECT_EQ(events[0].fields,
            (std::vector<cua::events::Field>{{"app", "com.example"}, {"total_ms", "12"}}));
  EXPECT_EQ(events[1].target, "brisq_cua::app_catalog");
  EXPECT_EQ(events[1].level, Level::Warn);
  EXPECT_EQ(events[1].fields, (std::vector<cua::events::Field>{{"error", "boom"}}));
  EXPECT_EQ(events[2].level, Level::Error);
}

TEST(Events, ScopedSinksNestAndRestoreThePreviousSink) {
  const auto outer = std::make_shared<cua::events::CapturingSink>();
  {
    const cua::events::ScopedSink outer_scope(outer);
    // Declared outside the inner scope so that its events can still be read once it is no longer
    // installed.
    const auto inner = std::make_shared<cua::events::CapturingSink>();
    {
      const cua::events::ScopedSink inner_scope(inner);
      cua::events::emit("t", Level::Info, "to inner");
    }
    cua::events::emit("t", Level::Info, "to outer");
    ASSERT_EQ(inner->events().size(), 1U);
    EXPECT_EQ(inner->events()[0].message, "to inner");
  }
  ASSERT_EQ(outer->events().size(), 1U);
  EXPECT_EQ(outer->events()[0].message, "to outer");
  EXPECT_FALSE(cua::events::enabled("t", Level::Error));
}

TEST(Events, ConcurrentEmittersLoseNothingWhileSinksChange) {
  // Every event reaches exactly one of the sinks installed during the run.
  std::vector<std::shared_ptr<cua::events::CapturingSink>> sinks = {
      std::make_shared<cua::events::CapturingSink>()};
  // This sink stays installed beneath the short-lived ones and takes the events emitted between
  // two of them.
  const cua::events::ScopedSink scope(sinks[0]);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, because the loop changes and then ends t while the
    // threads still run.
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        cua::events::emit("t", Level::Debug, "m", {{"thread", std::to_string(t)}});
      }
    });
  }
  for (int i = 0; i < 100; ++i) {
    sinks.push_back(std::make_shared<cua::events::CapturingSink>());
    // Installed for one pass of the loop, after which sinks[0] is current again. The vector keeps
    // the sink alive, so whatever it caught is still counted.
    const cua::events::ScopedSink other(sinks.back());
  }
  // Joining first means no event is still on its way when the sinks are added up: 4 threads * 500
  // events = 2000.
  for (auto& th : threads) th.join();
  std::size_t total = 0;
  for (const auto& sink : sinks) total += sink->events().size();
  EXPECT_EQ(total, 2000U);
}

// ------------------------------------------------------------ diagnostics

class Diagnostics : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("BRISQ_CUA_DIAGNOSTICS"); }

  // Runs `line` with standard error sent to a file and returns what it wrote.
  static std::string captured_line(std::string_view text) {
    testlib::TempDir dir;
    const std::string path = dir.path() + "/stderr";
    // Opened for reading too, since the text is read back through this same descriptor.
    const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A second descriptor for the real standard error, needed to restore it after the call.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(file, STDERR_FILENO);
    cua::diagnostics::line(text);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string out(4096, '\0');
    // Descriptor 2 was a duplicate of this one and shares its file offset, which now stands after
    // the written text. Reading at an explicit offset 0 avoids having to seek back.
    const ssize_t n = ::pread(file, out.data(), out.size(), 0);
    ::close(file);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }
};

TEST_F(Diagnostics, EnabledExactlyWhenTheVariableIsOne) {
  unsetenv("BRISQ_CUA_DIAGNOSTICS");
  EXPECT_FALSE(cua::diagnostics::enabled());
  // Near misses of "1": "01" would pass a numeric comparison, "11" and "1 " a prefix comparison.
  for (const char* value : {"", "0", "true", "01", "1 ", " 1", "yes", "11"}) {
    // The last argument makes setenv overwrite; without it the first value would stay for the
    // whole loop.
    setenv("BRISQ_CUA_DIAGNOSTICS", value, 1);
    EXPECT_FALSE(cua::diagnostics::enabled()) << '"' << value << '"';
  }
  setenv("BRISQ_CUA_DIAGNOSTICS", "1", 1);
  EXPECT_TRUE(cua::diagnostics::enabled());
}

TEST_F(Diagnostics, LineIsPrefixedAndEndedWhenEnabled) {
  setenv("BRISQ_CUA_DIAGNOSTICS", "1", 1);
  EXPECT_EQ(captured_line("timing app=x total=3ms"), "brisq-cua timing app=x total=3ms\n");
}

TEST_F(Diagnostics, LineWritesNothingWhenDisabled) {
  setenv("BRISQ_CUA_DIAGNOSTICS", "true", 1);
  EXPECT_EQ(captured_line("timing"), "");
  unsetenv("BRISQ_CUA_DIAGNOSTICS");
  EXPECT_EQ(captured_line("timing"), "");
}

}  // namespace
