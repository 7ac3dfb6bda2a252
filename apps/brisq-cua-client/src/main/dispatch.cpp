#include <cstdio>
#include <string>

#include "client.h"
#include "cua/utf8.h"

namespace client {
namespace {

void print_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void print_err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

int report(const SmokeResult& result) {
  if (!result) {
    print_err(result.error() + "\n");
    return 1;
  }
  print_out(cua::json::dump(*result) + "\n");
  return 0;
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
      print_err("brisq-cua-client: argument " + std::to_string(i) + " is not valid UTF-8\n");
      return 2;
    }
  }
  if (any_equals(args, "--qa-build-identity")) {
    print_out(std::string(kBuildIdentity) + "\n");
    return 0;
  }
  const std::string command = arg(args, 1).value_or("ping");
  if (command == "rpc-paste-synthetic") {
    const auto marker = arg(args, 2);
    if (!marker) {
      print_err("synthetic marker is required\n");
      return 1;
    }
    return report(run_rich_paste_smoke(*marker, any_equals(args, "--cancel-during-paste")));
  }
  if (command == "rpc-read-only") {
    return report(run_read_only_smoke(arg(args, 2)));
  }
  if (command == "--version") {
    print_out("brisq-cua-client 0.1.0 protocol=" + std::to_string(kProtocol) + "\n");
    return 0;
  }
  return run_session_command(command, arg(args, 2));
}

}  // namespace client
