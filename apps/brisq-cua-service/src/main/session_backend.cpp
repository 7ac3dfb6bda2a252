/*
 * Forwards each operation to one session object, so an action works on what earlier calls on the
 * same backend observed.
 */
#include "session_backend.h"

namespace service {

// The image limit is handed over once, here, and no later call changes it.
SessionBackend::SessionBackend(std::uint32_t max_image_long)
    : session_(max_image_long) {}

cua::SessionResult<std::vector<cua::AppInfo>> SessionBackend::list_apps() { return session_.list_apps(); }

cua::SessionResult<cua::AppInfo> SessionBackend::resolve(std::string_view identifier) {
  return session_.resolve(identifier);
}

cua::SessionResult<cua::AppObservation> SessionBackend::get_app_state(const cua::AppInfo& app, bool disable_diff) {
  return session_.get_app_state(app, disable_diff);
}

cua::SessionResult<cua::Permissions> SessionBackend::permissions() { return session_.permissions(); }

cua::SessionResult<cua::Permissions> SessionBackend::request_permissions() { return session_.request_permissions(); }

// Not an override, so RPC mode needs this concrete type rather than the base interface. The stop
// check is passed on untouched, and the policy is built on the first call and shared by later
// ones.
cua::SessionResult<cua::actions::Path> SessionBackend::act(const cua::AppInfo& app, const cua::actions::Action& action,
                                                           const cua::actions::StopCheck& should_stop) {
  // No user of the service names elevated applications: they are refused like forbidden ones.
  static const cua::apps::UsePolicy kPolicy;
  return cua::actions::deliver(session_, app, action, kPolicy, should_stop);
}

}  // namespace service
