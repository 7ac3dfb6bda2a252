/*
 * Refuses all five backend operations with the same service error and ignores their arguments;
 * AppsBackend derives from it and replaces listing and resolving, leaving the other three refused.
 */
#include "unavailable_backend.h"

namespace service {
namespace {

// Builds a fresh error for each call, keeping the wording the same everywhere.
cua::SessionError unavailable() {
  return cua::SessionError::service("the desktop backend is not available yet");
}

}  // namespace

cua::SessionResult<std::vector<cua::AppInfo>> UnavailableBackend::list_apps() {
  return std::unexpected(unavailable());
}

cua::SessionResult<cua::AppInfo> UnavailableBackend::resolve(std::string_view) {
  return std::unexpected(unavailable());
}

cua::SessionResult<cua::AppObservation> UnavailableBackend::get_app_state(const cua::AppInfo&, bool) {
  return std::unexpected(unavailable());
}

cua::SessionResult<cua::Permissions> UnavailableBackend::permissions() {
  return std::unexpected(unavailable());
}

cua::SessionResult<cua::Permissions> UnavailableBackend::request_permissions() {
  return std::unexpected(unavailable());
}

}  // namespace service
