// The scene's fault knobs for the simulated system tools.
#pragma once

#include <optional>
#include <string>

#include "state.h"

namespace sim {

// Waits the tool's delay; when the scene makes the tool fail, prints its
// message and returns the exit status to end with.
std::optional<int> tool_fault(StateStore& store, const std::string& tool);
// The output fault of a tool ("", "empty", "short", "not_png", "garbage").
std::string tool_output_fault(StateStore& store, const std::string& tool);

}  // namespace sim
