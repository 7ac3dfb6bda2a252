/*
 * Gives the application one session object and passes its calls to whichever session the variant
 * session_ holds. connect launches the helper and wraps the remote session, and a failure there is
 * returned as it is, with no other kind of session tried.
 */
#include "cua/preferred_session.h"

#include "cua/events.h"

namespace cua {

SessionResult<PreferredAppSession> PreferredAppSession::connect(std::uint32_t max_image_long) {
  // No cancellation handle is given, so neither connecting nor the later calls of this session can
  // be cancelled through one.
  auto remote = ipc::RemoteAppSession::connect(max_image_long, std::nullopt);
  if (!remote) return std::unexpected(remote.error());
  events::emit("brisq_cua::ipc", events::Level::Info,
               "Computer Use connected to authenticated helper service");
  return PreferredAppSession(std::move(*remote));
}

SessionResult<std::vector<AppInfo>> PreferredAppSession::list_apps() {
  // The lambda is compiled for each alternative of session_, so a type added to the variant must
  // offer all the forwarded calls with the same result types.
  return std::visit([](auto& s) { return s.list_apps(); }, session_);
}

SessionResult<AppInfo> PreferredAppSession::resolve(std::string_view identifier) {
  return std::visit([&](auto& s) { return s.resolve(identifier); }, session_);
}

SessionResult<AppObservation> PreferredAppSession::get_app_state(const AppInfo& app,
                                                                 bool disable_diff) {
  return std::visit([&](auto& s) { return s.get_app_state(app, disable_diff); }, session_);
}

SessionResult<Permissions> PreferredAppSession::permissions() {
  return std::visit([](auto& s) { return s.permissions(); }, session_);
}

SessionResult<Permissions> PreferredAppSession::request_permissions() {
  return std::visit([](auto& s) { return s.request_permissions(); }, session_);
}

}  // namespace cua
