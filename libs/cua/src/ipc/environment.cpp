/*
 * Prepares what a helper launch needs: an environment built from scratch, and a socket path with a
 * fresh secret. The secret travels in the environment, while the path carries just the pid and the
 * token.
 */
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "cua/ipc.h"

namespace cua::ipc {
namespace {

// An unset variable becomes "NAME=" with an empty value, so the helper finds it present but empty.
std::string inherited(const char* name) {
  const char* value = std::getenv(name);
  return std::string(name) + "=" + (value != nullptr ? value : "");
}

}  // namespace

std::vector<std::string> service_environment(std::string_view secret_hex, HelperMode mode) {
  std::vector<std::string> env{
      std::string(kSecretVariable) + "=" + std::string(secret_hex),
      inherited("HOME"),
      inherited("TMPDIR"),
      "PATH=" + std::string(kChildPath),
  };
  const char* diagnostics = std::getenv("BRISQ_CUA_DIAGNOSTICS");
  // Nothing but the exact text "1" switches diagnostics on; "true" leaves them off.
  const bool diagnostics_on = diagnostics != nullptr && std::string_view(diagnostics) == "1";
  // With diagnostics off, Ipc mode omits the variable, while the other mode passes an explicit 0
  // and gets no LANG.
  if (mode == HelperMode::Ipc) {
    env.push_back(inherited("LANG"));
    if (diagnostics_on) env.emplace_back("BRISQ_CUA_DIAGNOSTICS=1");
  } else {
    env.emplace_back(diagnostics_on ? "BRISQ_CUA_DIAGNOSTICS=1" : "BRISQ_CUA_DIAGNOSTICS=0");
  }
  return env;
}

// The directory is checked first, so no secret is drawn when there is no usable place for the
// socket.
SessionResult<LaunchMaterials> draw_launch_materials(HelperMode mode) {
  const auto dir = ensure_ipc_directory();
  if (!dir) return std::unexpected(dir.error());
  const auto secret = secure_random_bytes();
  if (!secret) return std::unexpected(secret.error());
  const auto token = random_hex(12);
  if (!token) return std::unexpected(token.error());
  const pid_t client = ::getpid();
  const std::string name =
      mode == HelperMode::Ipc ? service_socket_name(client, *token) : rpc_socket_name(client, *token);
  return LaunchMaterials{*dir / name, *secret};
}

}  // namespace cua::ipc
