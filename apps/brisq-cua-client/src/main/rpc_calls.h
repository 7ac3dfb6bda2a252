// What the two smoke commands share: typed calls over the native RPC session.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "cua/json.h"
#include "cua/rpc.h"
#include "cua/session.h"

namespace client {

inline constexpr std::string_view kPngDataUrlPrefix = "data:image/png;base64,";

// Calls method and decodes its result as a record; any failure is its text.
template <class T>
cua::json::Result<T> call_as(cua::rpc::CuaRpcSession& session, std::string_view method,
                             const nlohmann::json& params, cua::json::Result<T> (*decode)(std::string_view)) {
  const auto result = session.call(method, params);
  if (!result) return std::unexpected(result.error());
  return decode(cua::json::dump(*result));
}

inline cua::json::Result<cua::AppInfo> resolve_app(cua::rpc::CuaRpcSession& session, const std::string& app) {
  return call_as(session, "resolveApp", {{"app", app}}, cua::decode_app_info);
}

inline cua::json::Result<cua::AppObservation> observe_app(cua::rpc::CuaRpcSession& session,
                                                          const std::string& path) {
  return call_as(session, "getAppState", {{"app", path}, {"disableDiff", true}}, cua::decode_app_observation);
}

inline bool has_png_data_url(const std::string& url) { return url.starts_with(kPngDataUrlPrefix); }

}  // namespace client
