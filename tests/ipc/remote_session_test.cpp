/*
 * Runs RemoteAppSession and PreferredAppSession against real helper programs, several of which
 * break the exchange in one particular way. The helper is chosen through BRISQ_CUA_SERVICE_BIN,
 * which has to be set before connecting; the test then makes calls and looks at the error, at
 * unusable() and at the fate of the process. Errors reported by the service leave the session
 * usable, while a broken or cancelled exchange makes it unusable and ends the service.
 */
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cua/events.h"
#include "cua/ipc.h"
#include "cua/preferred_session.h"

namespace {

namespace fs = std::filesystem;
using namespace cua::ipc;
using namespace std::chrono_literals;

// The process has died (a zombie waiting for its reaper, or gone).
bool dies_soon(pid_t pid) {
  // At most 100 looks 10 ms apart, so about one second before the process counts as still alive.
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // Without a readable stat line the process has been reaped and is gone.
    if (!std::getline(stat, line)) return true;
    // The program name stands in parentheses and may itself contain blanks or parentheses, so the
    // last one is searched for. In "42 (a) b) Z 1" the state letter follows two characters after
    // it.
    const auto close_paren = line.rfind(')');
    if (close_paren != std::string::npos && line.at(close_paren + 2) == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class RemoteSession : public ::testing::Test {
 protected:
  // The variable belongs to the whole process and would otherwise choose the helper for later
  // tests.
  void TearDown() override { ::unsetenv("BRISQ_CUA_SERVICE_BIN"); }

  static RemoteAppSession connect_to(const std::string& program, OptionalCancel cancel = std::nullopt) {
    ::setenv("BRISQ_CUA_SERVICE_BIN", (fs::path(CUA_BIN_DIR) / program).c_str(), 1);
    auto session = RemoteAppSession::connect(1280, std::move(cancel));
    // Thrown because the fatal gtest assertions work only in functions that return void.
    if (!session) throw std::runtime_error(session.error().display());
    return std::move(*session);
  }
};

TEST_F(RemoteSession, UndecodableResultMakesTheSessionUnusable) {
  auto session = connect_to("cua-fault-null-permissions");
  const pid_t pid = session.service_pid();
  const auto first = session.permissions();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().message().starts_with("decode permissions: ")) << first.error().message();
  EXPECT_TRUE(session.unusable());
  EXPECT_TRUE(dies_soon(pid));
  // The session refuses this call itself; the service was already ended after the first one.
  const auto second = session.list_apps();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(),
            "Computer Use service error: Computer Use IPC session is unusable; reconnect before another action");
}

TEST_F(RemoteSession, ResponseForAnotherRequestMakesTheSessionUnusable) {
  auto session = connect_to("cua-fault-wrong-id");
  const auto answer = session.permissions();
  ASSERT_FALSE(answer);
  // The first request of a session has id 1, so an answer with id 0 cannot belong to it, and later
  // answers could no longer be matched with certainty.
  EXPECT_EQ(answer.error().message(), "response id 0 does not match request 1");
  EXPECT_TRUE(session.unusable());
  EXPECT_TRUE(dies_soon(session.service_pid()));
}

TEST_F(RemoteSession, ReportedErrorWinsOverResultAndKeepsTheSession) {
  auto session = connect_to("cua-fault-error-and-result");
  const auto answer = session.permissions();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().display(), "Computer Use service error: the fixture refused");
  EXPECT_FALSE(session.unusable());
}

TEST_F(RemoteSession, RequestsAreNumberedAndWriteTheirParamsWithAscendingKeys) {
  auto session = connect_to("cua-fault-echo");  // answers with the request it received
  // The empty optionals are here on purpose: they must be written as null in the request, not left
  // out.
  const cua::AppInfo app{"org.example.flaky", "Flaky", std::nullopt, false, std::nullopt, std::nullopt,
                         std::nullopt, cua::AppRisk::Elevated, "careful", false};
  // The helper sends the request back as its error text, so the error message is the exact
  // request. A call that succeeds would give "answered" and fail the comparison. The parameter is
  // generic because the calls return different result types.
  const auto request_of = [](const auto& answer) { return answer ? "answered" : answer.error().message(); };
  // Keys are sorted inside params and inside app, but the outer members keep the order id, method,
  // params.
  EXPECT_EQ(request_of(session.get_app_state(app, true)),
            R"({"id":1,"method":"get_app_state","params":{"app":{"allow_persistent_approval":false,)"
            R"("display_name":"Flaky","id":"org.example.flaky","is_running":false,"last_used_date":null,)"
            R"("path":null,"pid":null,"risk":"elevated","use_count":null,"warning":"careful"},)"
            R"("disable_diff":true}})");
  EXPECT_EQ(request_of(session.resolve("org.example.editor")),
            R"({"id":2,"method":"resolve","params":{"identifier":"org.example.editor"}})");
  EXPECT_EQ(request_of(session.list_apps()), R"({"id":3,"method":"list_apps","params":{}})");
  EXPECT_EQ(request_of(session.permissions()), R"({"id":4,"method":"permissions","params":{}})");
  EXPECT_EQ(request_of(session.request_permissions()),
            R"({"id":5,"method":"request_permissions","params":{}})");
  EXPECT_FALSE(session.unusable());  // errors the service reports leave the session in step
}

TEST_F(RemoteSession, CancellingAWaitingCallStopsTheService) {
  CancelFlag flag;
  auto session = connect_to("cua-fault-merge", flag);
  const auto first = session.permissions();  // answered before it was asked
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->executor, "service");
  // The delay gives the second call time to be waiting for its answer when the flag is set.
  std::thread canceller([flag] {
    std::this_thread::sleep_for(200ms);
    flag.cancel();
  });
  const auto second = session.permissions();  // never answered
  canceller.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Computer Use RPC cancelled");
  EXPECT_TRUE(session.unusable());
  EXPECT_TRUE(dies_soon(session.service_pid()));
}

TEST_F(RemoteSession, SetFlagStartsNothing) {
  ::setenv("BRISQ_CUA_SERVICE_BIN", "/nonexistent", 1);
  CancelFlag flag;
  flag.cancel();
  // The program does not exist, so an attempt to launch it could not end in the cancellation
  // message expected here.
  const auto session = RemoteAppSession::connect(1280, flag);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), "Computer Use RPC cancelled");
}

TEST_F(RemoteSession, CancellingTheStartupWaitStopsTheHelper) {
  CancelFlag flag;
  std::thread canceller([flag] {
    std::this_thread::sleep_for(200ms);
    flag.cancel();
  });
  ::setenv("BRISQ_CUA_SERVICE_BIN", (fs::path(CUA_BIN_DIR) / "cua-fault-no-socket").c_str(), 1);
  // The flag is set while connect() still waits for the socket, so there is no session yet and
  // connect() has to clean up the helper itself.
  const auto session = RemoteAppSession::connect(1280, flag);  // the helper never makes its socket
  canceller.join();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), "Computer Use RPC cancelled");
  // A running child would give 0 and a zombie its pid. The question covers all children of this
  // test process, so children left by earlier tests would fail it too.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no child left, not even a zombie
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(RemoteSession, DroppingTheSessionReapsTheServiceAndRemovesItsSocket) {
  // Pid and socket path are kept outside the block, because they are checked after the session is
  // gone.
  pid_t pid = 0;
  fs::path socket;
  {
    auto session = connect_to("cua-fixture-service");
    pid = session.service_pid();
    ASSERT_TRUE(session.socket_path());
    socket = *session.socket_path();
    EXPECT_EQ(socket.parent_path(), *ensure_ipc_directory());
    const auto apps = session.list_apps();
    ASSERT_TRUE(apps) << apps.error().display();
    ASSERT_EQ(apps->size(), 2u);
    const auto obs = session.get_app_state((*apps)[0], true);
    ASSERT_TRUE(obs) << obs.error().display();
    EXPECT_EQ(obs->app, (*apps)[0]);
    EXPECT_EQ(obs->png, (std::vector<std::uint8_t>{1, 2, 3}));
    // This is 2^64 - 1, the largest 64-bit value. Passing it through a double on the way would
    // change it.
    EXPECT_EQ(obs->revision, 18446744073709551615ULL);
  }
  EXPECT_NE(::kill(pid, 0), 0);  // neither running nor a zombie
  EXPECT_FALSE(fs::exists(socket));
}

TEST_F(RemoteSession, PreferredSessionAnnouncesTheAuthenticatedConnection) {
  ::setenv("BRISQ_CUA_SERVICE_BIN", (fs::path(CUA_BIN_DIR) / "cua-fixture-service").c_str(), 1);
  auto sink = std::make_shared<cua::events::CapturingSink>();
  // Has to be in place before connect(), because the event is sent while connecting.
  cua::events::ScopedSink scoped(sink);
  auto session = cua::PreferredAppSession::connect(1280);
  ASSERT_TRUE(session) << session.error().display();
  const auto events = sink->events();
  // Exactly one event: a second announcement or another message from connecting would fail here.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "brisq_cua::ipc");
  EXPECT_EQ(events[0].level, cua::events::Level::Info);
  EXPECT_EQ(events[0].message, "Computer Use connected to authenticated helper service");
  const auto permissions = session->request_permissions();
  ASSERT_TRUE(permissions) << permissions.error().display();
  // The executor "service" shows that the answer came through the helper process.
  EXPECT_EQ(cua::to_json(*permissions),
            R"({"accessibility":"granted","screen_recording":"granted","platform":"mac","executor":"service","ready":true})");
}

}  // namespace
