#include "session_backend.h"

#include "cua/apps.h"

namespace service {

SessionBackend::SessionBackend(std::uint32_t max_image_long)
    : session_(cua::LocalAppSession(max_image_long)) {}

cua::SessionResult<std::vector<cua::AppInfo>> SessionBackend::list_apps() { return session_.list_apps(); }

cua::SessionResult<cua::AppInfo> SessionBackend::resolve(std::string_view identifier) {
  return session_.resolve(identifier);
}

cua::SessionResult<cua::AppObservation> SessionBackend::get_app_state(const cua::AppInfo& app, bool disable_diff) {
  return session_.get_app_state(app, disable_diff);
}

const cua::semantic::SemanticState* SessionBackend::last_snapshot(const cua::AppInfo& app) {
  cua::LocalAppSession* local = session_.local();
  cua::AppObservationState* state = local != nullptr ? local->state(cua::apps::app_key(app)) : nullptr;
  return state != nullptr && state->semantic_snapshot ? &*state->semantic_snapshot : nullptr;
}

cua::SessionResult<cua::Permissions> SessionBackend::permissions() { return session_.permissions(); }

cua::SessionResult<cua::Permissions> SessionBackend::request_permissions() { return session_.request_permissions(); }

}  // namespace service
