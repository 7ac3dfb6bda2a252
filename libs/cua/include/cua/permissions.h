// The Accessibility and Screen Recording permissions of the current process:
// read anew on every call, requested through the system's own prompts.
#pragma once

#include "cua/session.h"

namespace cua::permissions {

// Both states as the system reports them now; never "unknown", never fails.
Permissions check();
// Prompts only while Accessibility is denied; the state right after the request.
PermissionState request_accessibility();
// Requests only while Screen Recording is denied; the state right after the request.
PermissionState request_screen_recording();

}  // namespace cua::permissions
