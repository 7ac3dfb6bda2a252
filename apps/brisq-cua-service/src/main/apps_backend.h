// The service's backend while observing still waits for the pipeline: the
// application operations are answered by the apps module, the rest refused.
#pragma once

#include "unavailable_backend.h"

namespace service {

class AppsBackend : public UnavailableBackend {
 public:
  cua::SessionResult<std::vector<cua::AppInfo>> list_apps() override;
  cua::SessionResult<cua::AppInfo> resolve(std::string_view identifier) override;
};

}  // namespace service
