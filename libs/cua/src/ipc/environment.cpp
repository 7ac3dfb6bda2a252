#include <cstdlib>
#include <string>

#include "cua/ipc.h"

namespace cua::ipc {
namespace {

std::string inherited(const char* name) {
  const char* value = std::getenv(name);
  return std::string(name) + "=" + (value != nullptr ? value : "");
}

}  // namespace

std::vector<std::string> service_environment(std::string_view secret_hex) {
  std::vector<std::string> env{
      std::string(kSecretVariable) + "=" + std::string(secret_hex),
      inherited("HOME"),
      inherited("TMPDIR"),
      "PATH=" + std::string(kChildPath),
      inherited("LANG"),
  };
  const char* diagnostics = std::getenv("BRISQ_CUA_DIAGNOSTICS");
  if (diagnostics != nullptr && std::string_view(diagnostics) == "1") {
    env.emplace_back("BRISQ_CUA_DIAGNOSTICS=1");
  }
  return env;
}

}  // namespace cua::ipc
