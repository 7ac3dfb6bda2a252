// The client as a person runs it, against the real helper service, a fixture
// service and services that misbehave on purpose. After every run no process
// the client started may be left and its socket file must be gone.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the client binary one command at a time and checks its output, its exit status and what it
// leaves behind. Tests choose the helper through BRISQ_CUA_SERVICE_BIN, often by way of
// client_with(), which passes its options on to client(). After the run, client() has
// expect_nothing_left() look for surviving children and for socket files that carry the client's
// process ID; finding orphans depends on the prctl call in SetUp. Expected output is compared as
// exact text, or as a regular expression whose fixed parts go through literal().
const std::string kNotInstalled =
    "Computer Use service error: signed brisq-cua-service is not installed beside the application\n";

// Must match the directory the client uses, for example /tmp/bq-cua-1000 for user ID 1000. The
// socket check after each run would find nothing in a wrong directory; the test of the helper's
// arguments compares the two.
fs::path socket_dir() { return fs::path("/tmp") / ("bq-cua-" + std::to_string(::geteuid())); }

class ClientRun : public ::testing::Test {
 protected:
  // Orphans of the client become our children, so a helper it left behind shows up.
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

  testlib::RunResult client(const std::vector<std::string>& args, testlib::RunOptions options = {}) {
    // Replaces whatever timeout the caller put in its options.
    options.timeout = 90s;
    const auto result = testlib::run(testlib::bin("brisq-cua-client"), args, options);
    EXPECT_FALSE(result.timed_out);
    expect_nothing_left(result.pid);
    return result;
  }

  testlib::RunResult client_with(const std::string& service, const std::vector<std::string>& args) {
    testlib::RunOptions options;
    options.extra_env["BRISQ_CUA_SERVICE_BIN"] = testlib::bin(service);
    return client(args, options);
  }

  static void expect_nothing_left(int client_pid) {
    EXPECT_EQ(testlib::children_of(::getpid()), std::vector<int>{}) << "a helper outlived the client";
    // Collects children that have exited so they are not counted against the next run; WNOHANG
    // keeps the loop from waiting on a live one.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    // For process ID 4242 the prefix is "service-4242-". The closing hyphen keeps the sockets of
    // process 42421 from matching.
    const std::string prefix = "service-" + std::to_string(client_pid) + "-";
    std::error_code ec;
    // With an error code passed in, a directory that does not exist gives an empty loop instead of
    // an exception, which suits runs that fail before creating it.
    for (const auto& entry : fs::directory_iterator(socket_dir(), ec)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(prefix)) << entry.path();
    }
  }
};

// Escapes text for use inside a regular expression.
std::string literal(const std::string& text) {
  // In the replacement, $& stands for the matched character and the backslash is literal, so "a.b"
  // becomes "a\.b".
  return std::regex_replace(text, std::regex(R"([\[\]{}()|.*+?^$\\])"), R"(\$&)");
}

// What the helper saw of its start: one line the report service writes on standard error.
nlohmann::json start_report(const std::string& err) {
  const std::string tag = "fault-service-report ";
  const auto at = err.find(tag);
  // A missing report becomes JSON null, which the caller's is_object() check turns into a readable
  // failure.
  if (at == std::string::npos) return nullptr;
  const auto end = err.find('\n', at);
  // The length leaves out the 21-character tag: for "fault-service-report {}" at position 0, end
  // is 23 and 23 - 0 - 21 = 2 characters remain. If no newline follows, the count is too large and
  // substr stops at the end of the text.
  return nlohmann::json::parse(err.substr(at + tag.size(), end - at - tag.size()));
}

TEST_F(ClientRun, HelperStartsWithOnlyTheListedEnvironment) {
  testlib::RunOptions options;
  options.extra_env = {{"BRISQ_CUA_SERVICE_BIN", testlib::bin("cua-fault-report")},
                       {"LANG", "de_CH.UTF-8"},
                       {"TMPDIR", "/tmp/elsewhere"},
                       {"BRISQ_CUA_DIAGNOSTICS", "true"},
                       {"SOMETHING_PRIVATE", "kept back"}};
  // HOME is removed to show that the helper still receives it, as an empty string.
  options.unset_env = {"HOME"};
  const auto r = client({"ping"}, options);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto report = start_report(r.err);
  ASSERT_TRUE(report.is_object()) << r.err;

  const auto& env = report["env"];
  std::vector<std::string> names;
  for (const auto& [name, value] : env.items()) names.push_back(name);
  // The full list shows what is held back: SOMETHING_PRIVATE, the service path, and
  // BRISQ_CUA_DIAGNOSTICS while its value is "true".
  EXPECT_EQ(names, (std::vector<std::string>{"BRISQ_CUA_IPC_SECRET", "HOME", "LANG", "PATH", "TMPDIR"}));
  EXPECT_EQ(env["BRISQ_CUA_IPC_SECRET"], "<64 lowercase hex characters>");
  EXPECT_EQ(env["HOME"], "");
  EXPECT_EQ(env["LANG"], "de_CH.UTF-8");
  EXPECT_EQ(env["TMPDIR"], "/tmp/elsewhere");
  EXPECT_EQ(env["PATH"], "/usr/bin:/bin:/usr/sbin:/sbin");

  const auto& args = report["args"];
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[0], testlib::bin("cua-fault-report"));
  EXPECT_EQ(args[1], "--socket");
  // The socket name holds the client's own process ID and 24 hexadecimal digits, so the pattern is
  // built from r.pid after the run.
  EXPECT_TRUE(std::regex_match(args[2].get<std::string>(),
                               std::regex(literal(socket_dir().string()) + "/service-" + std::to_string(r.pid) +
                                          "-[0-9a-f]{24}\\.sock")))
      << args[2];
  EXPECT_EQ(args[3], "--max-image-long");
  EXPECT_EQ(args[4], "1280");
  EXPECT_EQ(report["stdin"], "/dev/null");
  EXPECT_EQ(report["stdout"], "/dev/null");

  // Only this value changes from the first run: "1" reaches the helper where "true" did not.
  options.extra_env["BRISQ_CUA_DIAGNOSTICS"] = "1";
  const auto with_diagnostics = start_report(client({"ping"}, options).err);
  EXPECT_EQ(with_diagnostics["env"].value("BRISQ_CUA_DIAGNOSTICS", "absent"), "1");
}

TEST_F(ClientRun, PingAgainstTheService) {
  // An empty argument list behaves like ping.
  for (const auto& args : {std::vector<std::string>{"ping"}, std::vector<std::string>{}}) {
    const auto r = client(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"ok\":true,\"protocol\":5}\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(ClientRun, UsageErrorsAfterTheSessionOpened) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"Ping"}, "unknown command: Ping\n"},
      {{"observe"}, "observe requires an application bundle identifier\n"},
      {{"observe-text"}, "observe requires an application bundle identifier\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const auto r = client(c.args);
    // Status 2 marks a usage error; failures of the service give 1.
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(ClientRun, MissingServiceIsReportedBeforeTheCommandIsExamined) {
  // With a working helper, "Ping" and a bare "observe" are usage errors with status 2. Here they
  // fail like "ping", because the service is looked for first.
  for (const char* command : {"ping", "Ping", "observe"}) {
    testlib::RunOptions options;
    options.extra_env["BRISQ_CUA_SERVICE_BIN"] = "/nonexistent/brisq-cua-service";
    const auto r = client({command}, options);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kNotInstalled);
  }
}

// One row per way a helper can fail the client.
TEST_F(ClientRun, MisbehavingServices) {
  const struct {
    const char* service;
    const char* command;
    const char* err;  // regular expression for the message after the common prefix
  } rows[] = {
      {"cua-fault-exit-at-once", "ping", "Computer Use service exited during startup"},
      // The deadline is normally noticed at the top of the wait loop; in the rare case it
      // expires right after a failed connect, that connect's error is the message.
      {"cua-fault-no-socket", "ping",
       "Computer Use RPC timed out|connect to Computer Use service: No such file or directory"},
      {"cua-fault-protocol-4", "ping", "service protocol mismatch: 4"},
      {"cua-fault-other-pid", "ping", "service acknowledgement pid does not match launched helper"},
      {"cua-fault-garbage", "ping", "invalid IPC response frame: .+"},
      {"cua-fault-cut-frame", "ping", "IPC connection closed before complete frame"},
      {"cua-fault-oversize", "ping", "IPC frame is too large"},
      {"cua-fault-silent", "ping", "Computer Use RPC timed out"},
      {"cua-fault-wrong-id", "permissions", "response id 0 does not match request 1"},
      {"cua-fault-null-permissions", "permissions", "decode permissions: .+"},
      {"cua-fault-error-and-result", "permissions", "the fixture refused"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.service);
    const auto r = client_with(row.service, {row.command});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // The parentheses are needed for the row that holds two alternatives: without them the "|"
    // would split the whole pattern, leaving the prefix on the first message and the newline on
    // the second.
    const std::regex expected(std::string("Computer Use service error: (") + row.err + ")\n");
    EXPECT_TRUE(std::regex_match(r.err, expected)) << r.err;
  }
}

TEST_F(ClientRun, FramesSplitOrMergedStillWork) {
  const std::string permissions =
      R"({"accessibility":"granted","screen_recording":"denied","platform":"mac","executor":"service","ready":false})"
      "\n";
  // The same answer must come out however the bytes are grouped on the way, so the client cannot
  // treat one read as one frame.
  for (const char* service : {"cua-fault-split", "cua-fault-merge"}) {
    SCOPED_TRACE(service);
    const auto r = client_with(service, {"permissions"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, permissions);
  }
}

TEST_F(ClientRun, CommandsAgainstTheFixtureService) {
  // The quotes in the name test escaping and the -5 tests a signed date. In the next entry, absent
  // values are printed as null, not left out.
  const std::string editor =
      R"({"id":"org.example.editor","display_name":"Editor \"Pro\"","path":"/Applications/Editor.app","is_running":true,"last_used_date":-5,"use_count":12,"pid":4242,"risk":"normal","warning":null,"allow_persistent_approval":true})";
  const std::string flaky =
      R"({"id":"org.example.flaky","display_name":"Flaky","path":null,"is_running":false,"last_used_date":null,"use_count":null,"pid":null,"risk":"elevated","warning":"handle with care","allow_persistent_approval":false})";
  // Keys ascending; only the elapsed time varies.
  const auto summary_of = [](const std::string& app_id, bool has_data_url, int text_bytes) {
    // The revision is the largest unsigned 64-bit number, so passing it through a signed or
    // floating-point type would change the digits.
    return literal(R"({"app_id":")" + app_id + R"(","elapsed_ms":)") + R"(\d+)" +
           literal(",\"has_data_url\":" + std::string(has_data_url ? "true" : "false") +
                   R"(,"height":480,"png_bytes":3,"revision":18446744073709551615,"semantic_text_bytes":)" +
                   std::to_string(text_bytes) + ",\"width\":640}");
  };
  // 33 is the length of the text that observe-text prints for this application: 19 bytes, a
  // newline and 13 bytes, without the final newline.
  const std::string summary = summary_of("org.example.editor", true, 33);
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string out;  // regular expression
    std::string err;
  } cases[] = {
      {{"list-apps"}, 0, literal("[" + editor + "," + flaky + "]\n"), ""},
      {{"permissions"}, 0,
       literal(R"({"accessibility":"granted","screen_recording":"unknown","platform":"mac","executor":"service","ready":false})" "\n"), ""},
      {{"request-permissions"}, 0,
       literal(R"({"accessibility":"granted","screen_recording":"granted","platform":"mac","executor":"service","ready":true})" "\n"), ""},
      {{"observe", "org.example.editor"}, 0, "\\[" + summary + "\\]\n", ""},
      {{"observe-twice", "org.example.editor"}, 0, "\\[" + summary + "," + summary + "\\]\n", ""},
      {{"observe-text", "org.example.editor"}, 0, literal("window Editor \"Pro\"\nbutton [1] OK\n"), ""},
      {{"observe", "org.example.flaky"}, 0, "\\[" + summary_of("org.example.flaky", false, 26) + "\\]\n", ""},
      {{"observe-twice", "org.example.flaky"}, 1, "",
       "Computer Use service error: screen capture failed: the window went away\n"},
      {{"observe", "com.example.bank"}, 1, "",
       "Computer Use service error: application is not allowed for Computer Use: com.example.bank\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    // A single observe of the flaky application succeeds, yet observe-twice fails with empty
    // standard output, so no partial result may be printed.
    const auto r = client_with("cua-fixture-service", c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << r.out;
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(ClientRun, ListAppsWithNoApplicationsPrintsAnEmptyArray) {
  const auto r = client_with("cua-fixture-service-empty", {"list-apps"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[]\n");
}

}  // namespace
