// Launch records: an application is known by the process our launch tool
// started and by that process's children, and a record outlives neither.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "launched.h"
#include "process.h"

extern char** environ;

namespace {

// A child process for the test's life: killed and reaped at its end.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ), 0);
  }
  // Its own children first: an orphan would hold the test's output open.
  ~Child() {
    for (const int child : testlib::children_of(pid_)) ::kill(child, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

TEST(Launches, AProcessAndItsChildrenAreKnownByTheEntryTheyWereLaunchedFrom) {
  testlib::TempDir dir;
  const auto folder = std::filesystem::path(dir.path()) / "launched";
  // A wrapper that runs the program as its child, as a script in an Exec line does.
  const Child wrapper({"/bin/sh", "-c", "sleep 30; true"});
  ASSERT_TRUE(linux_desktop::record_launch(wrapper.pid(), "org.example.Wrapped", folder));
  std::vector<int> children;
  for (int i = 0; i < 200 && children.empty(); ++i) {
    children = testlib::children_of(wrapper.pid());
    if (children.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(children.size(), 1u);
  const auto launches = linux_desktop::Launches::read(folder);
  EXPECT_EQ(launches.entry_of(wrapper.pid()), "org.example.Wrapped");
  EXPECT_EQ(launches.entry_of(children.front()), "org.example.Wrapped");
  EXPECT_EQ(launches.entry_of(::getpid()), "");
  EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
}

TEST(Launches, ARecordOfAnEndedOrReplacedProcessIsDroppedWhenRead) {
  testlib::TempDir dir;
  const auto folder = std::filesystem::path(dir.path()) / "launched";
  pid_t ended = 0;
  {
    const Child child({"/bin/sleep", "30"});
    ended = child.pid();
    ASSERT_TRUE(linux_desktop::record_launch(ended, "org.example.Gone", folder));
  }
  // This process's pid with another start time: the pid came back to another program.
  ASSERT_TRUE(linux_desktop::record_launch(::getpid(), "org.example.Self", folder));
  std::ofstream(folder / std::to_string(::getpid())) << "1 org.example.Reused\n";
  const auto launches = linux_desktop::Launches::read(folder);
  EXPECT_TRUE(launches.empty());
  EXPECT_FALSE(std::filesystem::exists(folder / std::to_string(ended)));
  EXPECT_FALSE(std::filesystem::exists(folder / std::to_string(::getpid())));
}

TEST(Launches, OnlyRunningProcessesAndPlainIdsAreRecorded) {
  testlib::TempDir dir;
  const auto folder = std::filesystem::path(dir.path()) / "launched";
  EXPECT_FALSE(linux_desktop::record_launch(0, "org.example.App", folder));
  EXPECT_FALSE(linux_desktop::record_launch(::getpid(), "../escape", folder));
  EXPECT_FALSE(linux_desktop::record_launch(::getpid(), "", folder));
  EXPECT_TRUE(linux_desktop::record_launch(::getpid(), "org.example.App", folder));
  EXPECT_EQ(linux_desktop::Launches::read(folder).entry_of(::getpid()), "org.example.App");
}

}  // namespace
