// The shipped helper service refuses to start without a usable secret or
// outside the private socket directory, and never repeats the secret.
#include <unistd.h>

#include <gtest/gtest.h>

#include "process.h"

namespace {

// The environment is taken by value, so adding PATH does not touch the map of the calling case.
testlib::RunResult service(const std::vector<std::string>& args, std::map<std::string, std::string> env) {
  env["PATH"] = "/usr/bin:/bin";
  testlib::RunOptions options;
  options.env = std::move(env);
  // Bounds the wait for a service that keeps running instead of refusing.
  options.timeout = std::chrono::seconds(30);
  return testlib::run(testlib::bin("brisq-cua-service"), args, options);
}

// The folder carries the effective user id, as the service demands, so with this path the place of
// the socket is not a reason to refuse.
std::string private_socket() {
  return "/tmp/bq-cua-" + std::to_string(::geteuid()) + "/service-0-refusal-test.sock";
}

TEST(ServiceStart, RefusesWithoutAUsableSecret) {
  // The length is right, 63 + 1 = 64, and only the last character is no hexadecimal digit, so this
  // case reaches the check of the characters and not just that of the length.
  const std::string not_hex = std::string(63, 'a') + "z";
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::string err;
  } cases[] = {
      {"missing", {}, "brisq-cua-service: BRISQ_CUA_IPC_SECRET is not set\n"},
      {"short", {{"BRISQ_CUA_IPC_SECRET", "0123abcd"}},
       "brisq-cua-service: BRISQ_CUA_IPC_SECRET must hold 64 hexadecimal characters\n"},
      {"not hex", {{"BRISQ_CUA_IPC_SECRET", not_hex}},
       "brisq-cua-service: BRISQ_CUA_IPC_SECRET must hold 64 hexadecimal characters\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = service({"--socket", private_socket(), "--max-image-long", "1280"}, c.env);
    EXPECT_NE(r.exit_code, 0);
    // Comparing the whole error output also proves that the secret is not repeated in it.
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(ServiceStart, RefusesBadCommandLinesAndForeignSocketPlaces) {
  // A well-formed secret, so the refusals below come from the arguments alone.
  const std::map<std::string, std::string> env{{"BRISQ_CUA_IPC_SECRET", std::string(64, 'f')}};
  // Exit code 2 stands for a command line that cannot be understood, 1 for a socket outside the
  // private folder.
  const struct {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  } cases[] = {
      {{"--socket", private_socket()}, 2, "brisq-cua-service: usage: brisq-cua-service [--rpc] --socket PATH --max-image-long N\n"},
      {{"--socket", private_socket(), "--max-image-long", "big"}, 2,
       "brisq-cua-service: --max-image-long needs a whole number, got \"big\"\n"},
      {{"--rpc", "--socket", "/tmp/elsewhere.sock", "--max-image-long", "1280"}, 1,
       "brisq-cua-service: socket path is not inside /tmp/bq-cua-" + std::to_string(::geteuid()) + "\n"},
      {{"--socket", "/tmp/elsewhere.sock", "--max-image-long", "1280"}, 1,
       "brisq-cua-service: socket path is not inside /tmp/bq-cua-" + std::to_string(::geteuid()) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto r = service(c.args, env);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
