/*
 * Turns one command line into one handler call and hands back its exit code. Arguments must all be
 * valid UTF-8 before a command is looked at; the build identity flag comes next, then the smoke
 * commands and the version, and what is left goes to run_session_command, which also rejects
 * unknown words. Smoke handlers return a value or a message without printing it, so report prints
 * it and yields 0 or 1.
 */
#include <string>

#include "client.h"
#include "output.h"
#include "cua/utf8.h"

namespace client {
namespace {

int report(const SmokeResult& result) {
  if (!result) return print_failure(result.error(), 1);
  return print_result(cua::json::dump(*result));
}

bool any_equals(const std::vector<std::string>& args, std::string_view word) {
  for (const auto& a : args) {
    if (a == word) return true;
  }
  return false;
}

std::optional<std::string> arg(const std::vector<std::string>& args, std::size_t i) {
  if (i < args.size()) return args[i];
  return std::nullopt;
}

}  // namespace

int run(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!cua::is_valid_utf8(args[i])) {
      return print_failure("brisq-cua-client: argument " + std::to_string(i) + " is not valid UTF-8", 2);
    }
  }
  // Matches at any position, so the flag wins over a command given beside it.
  if (any_equals(args, "--qa-build-identity")) {
    return print_result(kBuildIdentity);
  }
  const std::string command = arg(args, 1).value_or("ping");
  if (command == "rpc-paste-synthetic") {
    const auto marker = arg(args, 2);
    if (!marker) return print_failure("synthetic marker is required", 1);
    return report(run_rich_paste_smoke(*marker, any_equals(args, "--cancel-during-paste")));
  }
  if (command == "rpc-read-only") {
    return report(run_read_only_smoke(arg(args, 2)));
  }
  if (command == "--version") {
    return print_result("brisq-cua-client 0.1.0 protocol=" + std::to_string(kProtocol));
  }
  return run_session_command(command, arg(args, 2));
}

}  // namespace client
