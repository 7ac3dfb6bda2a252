// The session the client's commands work through. It holds one of the session
// implementations and dispatches every operation to it; connecting always
// yields the remote one.
#pragma once

#include <cstdint>
#include <variant>

#include "cua/ipc.h"
#include "cua/local_session.h"
#include "cua/session.h"

namespace cua {

class PreferredAppSession : public AppSessionApi {
 public:
  using Remote = ipc::RemoteAppSession;
  using Local = LocalAppSession;

  static SessionResult<PreferredAppSession> connect(std::uint32_t max_image_long);

  explicit PreferredAppSession(Remote remote) : session_(std::move(remote)) {}
  // The in-process session, for a process that holds the permissions itself.
  explicit PreferredAppSession(Local local) : session_(std::move(local)) {}

  SessionResult<std::vector<AppInfo>> list_apps() override;
  SessionResult<AppInfo> resolve(std::string_view identifier) override;
  SessionResult<AppObservation> get_app_state(const AppInfo& app, bool disable_diff) override;
  SessionResult<Permissions> permissions();
  SessionResult<Permissions> request_permissions();
  // The in-process session, when that is the one held.
  Local* local() { return std::get_if<Local>(&session_); }

 private:
  std::variant<Remote, Local> session_;
};

}  // namespace cua
