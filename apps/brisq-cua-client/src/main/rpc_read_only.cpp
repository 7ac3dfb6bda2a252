// rpc-read-only: start the helper in its RPC mode, list the applications and,
// when one is named, resolve it and observe it twice; report the timings.
#include <optional>
#include <string>

#include "client.h"
#include "cua/time.h"
#include "rpc_calls.h"

namespace client {
namespace {

nlohmann::json observation_summary(const cua::AppObservation& obs, std::uint64_t elapsed_ms) {
  nlohmann::json summary = nlohmann::json::object();
  summary["elapsedMs"] = elapsed_ms;
  summary["width"] = obs.width;
  summary["height"] = obs.height;
  summary["revision"] = obs.revision;
  summary["textBytes"] = obs.text.size();
  summary["imageUrlBytes"] = obs.screenshot_data_url.size();
  summary["hasScreenshot"] = has_png_data_url(obs.screenshot_data_url);
  return summary;
}

// Resolves and observes the named application, adding its members to the report.
cua::json::Result<void> observe_named_app(cua::rpc::CuaRpcSession& session, const std::string& app,
                                          nlohmann::json& report) {
  const cua::Instant resolve_start = cua::MonotonicClock::now();
  const auto info = resolve_app(session, app);
  if (!info) return std::unexpected(info.error());
  if (!info->path) return std::unexpected(std::string("resolved app has no canonical path"));
  report["resolvedAppId"] = info->id;
  report["resolveMs"] = cua::elapsed_ms(resolve_start);

  nlohmann::json observations = nlohmann::json::array();
  for (int i = 0; i < 2; ++i) {
    const cua::Instant start = cua::MonotonicClock::now();
    const auto obs = observe_app(session, *info->path);
    if (!obs) return std::unexpected(obs.error());
    observations.push_back(observation_summary(*obs, cua::elapsed_ms(start)));
  }
  report["observations"] = std::move(observations);
  return {};
}

}  // namespace

SmokeResult run_read_only_smoke(const std::optional<std::string>& app) {
  nlohmann::json report = nlohmann::json::object();
  {
    const cua::ipc::CancelFlag cancel;  // never set by this command
    const cua::Instant connect_start = cua::MonotonicClock::now();
    auto session = cua::rpc::CuaRpcSession::connect(cancel, kMaxImageLong);
    if (!session) return std::unexpected(session.error());
    session->turn_metadata = {{"purpose", "signed-read-only-smoke"}};
    const std::uint64_t connect_ms = cua::elapsed_ms(connect_start);

    const cua::Instant list_start = cua::MonotonicClock::now();
    const auto apps = session->call("listApps", nlohmann::json::object());
    if (!apps) return std::unexpected(apps.error());
    if (!apps->is_array()) return std::unexpected(std::string("listApps did not return an array"));
    report["apiVersion"] = cua::rpc::RPC_API_VERSION;
    report["connectMs"] = connect_ms;
    report["listMs"] = cua::elapsed_ms(list_start);
    report["appCount"] = apps->size();

    if (app) {
      if (auto ok = observe_named_app(*session, *app, report); !ok) return std::unexpected(ok.error());
    }
  }  // the session is dropped, and the helper stopped, before the report is printed
  return report;
}

}  // namespace client
