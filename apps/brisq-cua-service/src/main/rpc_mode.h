// The service's "--rpc" mode: JSON-RPC methods answered by the same session
// backend as the IPC mode, plus the action methods on the desktop.
#pragma once

#include "session_backend.h"

namespace service {

cua::ipc::ServeResult serve_rpc_mode(cua::ipc::UniqueFd connection, const cua::ipc::Secret& secret,
                                     SessionBackend& sessions);

}  // namespace service
