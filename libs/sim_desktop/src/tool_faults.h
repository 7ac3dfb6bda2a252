// The scene's fault knobs for the simulated system tools.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "state.h"

namespace sim {

// Opens the state a simulated system tool acts on. When the state folder is
// unusable or the scene makes the tool fail, the message is already printed
// and the error is the exit status to end with.
std::expected<std::unique_ptr<StateStore>, int> open_tool_state(const std::string& tool);
// Waits the tool's delay; when the scene makes the tool fail, prints its
// message and returns the exit status to end with.
std::optional<int> tool_fault(StateStore& store, const std::string& tool);
// The output fault of a tool ("", "empty", "short", "not_png", "garbage").
std::string tool_output_fault(StateStore& store, const std::string& tool);

}  // namespace sim
