/*
 * Tests the owners of a helper process and its socket file, with small shell scripts as the
 * process and an empty ordinary file as the socket. ServiceStartup cleans up when it leaves its
 * scope, except for parts taken out before, and OwnedService does so in stop(). The last two tests
 * look at spawn_child() itself: which descriptors reach the child, and how a failed start is
 * reported.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cua/ipc.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using namespace cua::ipc;
using namespace std::chrono_literals;

ChildProcess start(const std::string& script) {
  auto child = spawn_child("/bin/sh", {"-c", script}, {"PATH=/usr/bin:/bin"});
  if (!child) throw std::runtime_error(child.error().display());
  return std::move(*child);
}

fs::path touch(const testlib::TempDir& tmp) {
  const fs::path path = fs::path(tmp.path()) / "service-1-token.sock";
  std::ofstream(path) << "";
  return path;
}

// Signal 0 delivers nothing and only tests whether the pid exists. A zombie still exists, so false
// means that the child was reaped as well.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(ServiceStartupGuard, DropKillsReapsAndRemovesTheSocketFile) {
  testlib::TempDir tmp;
  const fs::path socket = touch(tmp);
  pid_t pid = 0;
  {
    // With exec the shell turns into sleep, so the pid is that of the sleeping process and no
    // grandchild outlives the kill.
    ServiceStartup startup(start("exec sleep 30"), socket);
    pid = startup.child().pid();
    EXPECT_TRUE(alive(pid));
  }
  EXPECT_FALSE(alive(pid));  // reaped too: not even a zombie is left
  EXPECT_FALSE(fs::exists(socket));
}

TEST(ServiceStartupGuard, TakenPartsAreNoLongerItsBusiness) {
  testlib::TempDir tmp;
  const fs::path socket = touch(tmp);
  std::optional<ChildProcess> kept;
  {
    ServiceStartup startup(start("exec sleep 30"), socket);
    kept = startup.take_child();
    EXPECT_EQ(startup.take_socket_path(), socket);
  }
  EXPECT_TRUE(alive(kept->pid()));
  EXPECT_TRUE(fs::exists(socket));
  std::optional<fs::path> path = socket;
  // The guard no longer answers for the child or the file, so the test has to stop the one and
  // remove the other itself.
  stop_service_now(*kept, path);
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_TRUE(WIFSIGNALED(kept->exit_status()));
}

TEST(OwnedServiceGuard, LetsAWellBehavedChildExitByItself) {
  testlib::TempDir tmp;
  const fs::path socket = touch(tmp);
  // No exec here: the shell must live on after sleep to return 7, the code that proves it was not
  // killed.
  OwnedService service(start("sleep 0.1; exit 7"), socket);
  const int status = service.stop();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_FALSE(fs::exists(socket));
}

TEST(OwnedServiceGuard, KillsAChildThatOutstaysTheGracePeriod) {
  testlib::TempDir tmp;
  OwnedService service(start("exec sleep 30"), touch(tmp));
  const auto begin = cua::MonotonicClock::now();
  const int status = service.stop();
  const auto took = cua::MonotonicClock::now() - begin;
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // Only a lower bound, since a busy machine may take longer; it shows that the child was given
  // time before the kill.
  EXPECT_GE(took, 350ms);
}

TEST(SpawnChild, HelperInheritsNoDescriptorBeyondTheStandardThree) {
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);  // deliberately without close-on-exec
  // $$ is the shell's own pid. An inherited descriptor would keep its number, so the file test
  // would succeed and the script exit with 9; otherwise it goes on to exit 0.
  const std::string probe = "test -e /proc/$$/fd/" + std::to_string(leaky[1]) + " && exit 9; exit 0";
  ChildProcess child = start(probe);
  child.reap();
  ::close(leaky[0]);
  ::close(leaky[1]);
  ASSERT_TRUE(WIFEXITED(child.exit_status()));
  EXPECT_EQ(WEXITSTATUS(child.exit_status()), 0);
}

TEST(SpawnChild, StartFailureNamesTheProgram) {
  testlib::TempDir tmp;
  const fs::path not_executable = fs::path(tmp.path()) / "plain";
  std::ofstream(not_executable) << "data";
  // A file made by ofstream has no execute permission, which gives the system error expected
  // below.
  const auto child = spawn_child(not_executable, {}, {});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message(), "launch " + not_executable.string() + ": Permission denied");
}

}  // namespace
