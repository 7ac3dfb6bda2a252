#include "apps_backend.h"

#include "cua/apps.h"

namespace service {
namespace {

// An application error keeps its own text on the way to the client.
template <class T>
cua::SessionResult<T> as_session_result(cua::apps::AppResult<T> r) {
  if (!r) return std::unexpected(cua::SessionError::app(std::move(r.error())));
  return std::move(*r);
}

}  // namespace

cua::SessionResult<std::vector<cua::AppInfo>> AppsBackend::list_apps() {
  return as_session_result(cua::apps::list_apps());
}

cua::SessionResult<cua::AppInfo> AppsBackend::resolve(std::string_view identifier) {
  return as_session_result(cua::apps::resolve_app(identifier));
}

}  // namespace service
