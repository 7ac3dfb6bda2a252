// The service's backend: every operation, in both modes, is answered by one
// in-process session over the platform layer.
#pragma once

#include <cstdint>

#include "cua/actions.h"
#include "cua/ipc.h"
#include "cua/local_session.h"

namespace service {

class SessionBackend : public cua::ipc::ServiceBackend {
 public:
  explicit SessionBackend(std::uint32_t max_image_long);

  cua::SessionResult<std::vector<cua::AppInfo>> list_apps() override;
  cua::SessionResult<cua::AppInfo> resolve(std::string_view identifier) override;
  cua::SessionResult<cua::AppObservation> get_app_state(const cua::AppInfo& app, bool disable_diff) override;
  cua::SessionResult<cua::Permissions> permissions() override;
  cua::SessionResult<cua::Permissions> request_permissions() override;
  // Carries an action out on the application's last observation (no verifying observation).
  cua::SessionResult<cua::actions::Path> act(const cua::AppInfo& app, const cua::actions::Action& action,
                                             const cua::actions::StopCheck& should_stop);

 private:
  cua::LocalAppSession session_;
};

}  // namespace service
