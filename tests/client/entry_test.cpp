// The client's command line, run as a person would run it.
#include <gtest/gtest.h>

#include "process.h"

namespace {

using testlib::run;

// No helper service can be found: any session command fails to connect.
testlib::RunOptions no_service() {
  testlib::RunOptions o;
  // Pointing the lookup at a missing file makes a command that needs the service fail with a known
  // message, so the tests can tell whether a session was attempted.
  o.extra_env["BRISQ_CUA_SERVICE_BIN"] = "/nonexistent/brisq-cua-service";
  return o;
}

TEST(ClientEntry, IdentityAndVersionNeedNoSession) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The identity flag wins wherever it stands, even after --version or in the place of the paste
  // command's marker. --version counts only as the first argument, and what follows it is ignored.
  const Case cases[] = {
      {{"--qa-build-identity"}, "production\n"},
      {{"observe", "--qa-build-identity"}, "production\n"},
      {{"--version", "x", "--qa-build-identity"}, "production\n"},
      {{"rpc-paste-synthetic", "--qa-build-identity"}, "production\n"},
      {{"--version"}, "brisq-cua-client 0.1.0 protocol=5\n"},
      {{"--version", "extra"}, "brisq-cua-client 0.1.0 protocol=5\n"},
  };
  for (const auto& c : cases) {
    const auto r = run(testlib::bin("brisq-cua-client"), c.args, no_service());
    EXPECT_EQ(r.exit_code, 0) << c.args[0];
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(ClientEntry, IdentityAsArgumentZero) {
  auto o = no_service();
  // The flag replaces the program name, so the search for it has to include argument zero and not
  // just the operands.
  o.argv0 = "--qa-build-identity";
  const auto r = run(testlib::bin("brisq-cua-client"), {"observe", "x"}, o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "production\n");
}

TEST(ClientEntry, VersionIsOnlyACommandAsArgumentOne) {
  // As argument 2 it is an ordinary operand: the session is attempted (and fails here).
  const auto r = run(testlib::bin("brisq-cua-client"), {"observe", "--version"}, no_service());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Computer Use service error: signed brisq-cua-service is not installed beside the application\n");
}

TEST(ClientEntry, PasteSmokeNeedsAMarker) {
  const auto r = run(testlib::bin("brisq-cua-client"), {"rpc-paste-synthetic"}, no_service());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // The marker message, in place of the service error, shows that the marker is checked before a
  // session is attempted.
  EXPECT_EQ(r.err, "synthetic marker is required\n");
}

TEST(ClientEntry, NoCommandMeansPing) {
  const auto r = run(testlib::bin("brisq-cua-client"), {}, no_service());
  EXPECT_EQ(r.exit_code, 1);
  // The service error shows that an empty command line still attempts a session and is not refused
  // as bad usage.
  EXPECT_EQ(r.err, "Computer Use service error: signed brisq-cua-service is not installed beside the application\n");
}

TEST(ClientEntry, ArgumentsThatAreNotUtf8AreRefused) {
  // \xe9 and \xc3 each begin a longer sequence that never follows, and \xff cannot occur in UTF-8.
  // The last case shows that the check comes before --version is answered, and exit code 2 sets
  // this apart from the failures that exit with 1.
  for (const auto& args : std::vector<std::vector<std::string>>{{"observe", "Caf\xe9"}, {"\xff"}, {"--version", "\xc3"}}) {
    const auto r = run(testlib::bin("brisq-cua-client"), args, no_service());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("is not valid UTF-8"), std::string::npos) << r.err;
  }
}

}  // namespace
