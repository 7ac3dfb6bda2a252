// The client's command table and the handlers it dispatches to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cua/ipc.h"
#include "cua/json.h"

namespace client {

inline constexpr std::uint32_t kProtocol = cua::ipc::IPC_PROTOCOL_VERSION;
inline constexpr std::uint32_t kMaxImageLong = 1280;
inline constexpr std::string_view kBuildIdentity = "production";

// Runs one command line (argument 0 included) and returns the exit code.
int run(const std::vector<std::string>& args);

// Smoke tests return a JSON value on success or a message on failure.
using SmokeResult = cua::json::Result<nlohmann::json>;

// Session commands print and choose the exit code themselves.
int run_session_command(std::string_view command, const std::optional<std::string>& operand);

SmokeResult run_read_only_smoke(const std::optional<std::string>& app);
SmokeResult run_rich_paste_smoke(const std::string& marker, bool cancel_during_paste);

}  // namespace client
