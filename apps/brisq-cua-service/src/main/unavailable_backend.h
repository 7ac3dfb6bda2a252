// The backend the service offers until the desktop pipeline is plugged in:
// every operation is refused, so nothing invented ever reaches a client.
#pragma once

#include "cua/ipc.h"

namespace service {

class UnavailableBackend : public cua::ipc::ServiceBackend {
 public:
  cua::SessionResult<std::vector<cua::AppInfo>> list_apps() override;
  cua::SessionResult<cua::AppInfo> resolve(std::string_view identifier) override;
  cua::SessionResult<cua::AppObservation> get_app_state(const cua::AppInfo& app,
                                                        bool disable_diff) override;
  cua::SessionResult<cua::Permissions> permissions() override;
  cua::SessionResult<cua::Permissions> request_permissions() override;
};

}  // namespace service
