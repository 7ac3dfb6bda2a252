// Is the interactive console session locked? The registry's answer wins;
// without a graphical session the answer is yes.
#include "cua/apps.h"
#include "cua/platform/backend.h"

namespace cua::apps {

bool session_is_locked() {
  namespace p = cua::platform;
  auto& console = p::backend()->console();
  if (const auto locked = console.registry_property(p::kRegistryRootPath, p::kConsoleLockedProperty)) {
    if (const auto* b = locked->get<bool>()) return *b;
  }
  const auto session = console.session_dictionary();
  if (!session) return true;
  const auto it = session->find(std::string(p::kSessionScreenIsLockedKey));
  if (it == session->end()) return false;
  const auto* b = it->second.get<bool>();
  return b != nullptr && *b;
}

}  // namespace cua::apps
