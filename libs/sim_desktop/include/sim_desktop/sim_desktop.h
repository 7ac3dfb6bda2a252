// The simulated desktop: the platform backend on this machine. Its state lives
// in one folder ($BRISQ_CUA_SIM_DIR, else $HOME/.brisq-cua-sim), created from
// the built-in default scene on first use and shared by every process.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "cua/platform/backend.h"

namespace sim {

// A backend over the state folder `state_dir`.
std::shared_ptr<cua::platform::Backend> make_backend(std::string state_dir);
// A backend over the folder the environment names.
std::expected<std::shared_ptr<cua::platform::Backend>, std::string> make_backend_from_env();
// Installs the simulated desktop as this process's backend (each program's main).
std::expected<void, std::string> install_backend();

}  // namespace sim
