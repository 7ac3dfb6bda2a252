// The tools the server offers: their names, descriptions and input schemas,
// and each call's arguments read into an action. Arguments that do not fit
// are answered with a message the model can act on.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "cua/actions.h"

namespace mcp {

// What a call asks for: the application it names and what to do there.
struct ListApps {};
struct GetAppState {
  std::optional<std::string> window;  // a title from the observation's window list
};
struct ToolCall {
  std::string app;  // empty for list_apps
  std::variant<ListApps, GetAppState, cua::actions::Action> what;
};

// The tools/list result.
const nlohmann::json& tool_list();
// Whether a tool of this name exists.
bool is_tool(std::string_view name);
// A tool's arguments as a call; the error is the message for the model.
std::expected<ToolCall, std::string> read_call(std::string_view tool, const nlohmann::json& arguments);

}  // namespace mcp
