/*
 * Installs the backend chosen by the environment as the platform's, or returns its error.
 */
#include "cua/platform/backend.h"
#include "sim_desktop/sim_desktop.h"

namespace sim {

std::expected<void, std::string> install_backend() {
  auto backend = make_backend_from_env();
  if (!backend) return std::unexpected(backend.error());
  cua::platform::install(*backend);
  return {};
}

}  // namespace sim
