/*
 * Applies a scene's per-tool faults in two stages: opening the state waits out the delay and may
 * end the tool early, and a separate call then names how the tool's output is to be spoiled, with
 * each stage looking the tool up by name and treating a missing entry as no fault.
 */
#include "tool_faults.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace sim {

std::optional<int> tool_fault(StateStore& store, const std::string& tool) {
  const auto scene = store.load();
  if (!scene) {
    std::fprintf(stderr, "%s\n", scene.error().c_str());
    return 1;
  }
  const auto it = (*scene)->faults.tools.find(tool);
  if (it == (*scene)->faults.tools.end()) return std::nullopt;
  // Bounded so that a mistaken scene cannot hang a caller for long.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::uint32_t>(it->second.delay_ms, 60000)));
  // The delay is already over here, so an entry with exit code 0 slows the tool without failing
  // it.
  if (it->second.exit_code == 0) return std::nullopt;
  if (!it->second.stderr_text.empty()) std::fprintf(stderr, "%s\n", it->second.stderr_text.c_str());
  return it->second.exit_code;
}

std::expected<std::unique_ptr<StateStore>, int> open_tool_state(const std::string& tool) {
  auto dir = state_dir_from_env();
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().c_str());
    return std::unexpected(1);
  }
  auto store = std::make_unique<StateStore>(*dir);
  if (auto fault = tool_fault(*store, tool)) return std::unexpected(*fault);
  return store;
}

std::string tool_output_fault(StateStore& store, const std::string& tool) {
  const auto scene = store.load();
  // A failed load reads as no fault here; tools load the scene again and report the error then.
  if (!scene) return {};
  const auto it = (*scene)->faults.tools.find(tool);
  return it == (*scene)->faults.tools.end() ? std::string() : it->second.output;
}

}  // namespace sim
