/*
 * Turns the platform's privacy answers into permission states. Both request functions first check,
 * ask the system only if the permission is not yet granted, and then check again, so their result
 * is the state just after asking.
 */
#include "cua/permissions.h"

#include "cua/platform/backend.h"

namespace cua::permissions {
namespace {

PermissionState state_of(bool granted) { return granted ? PermissionState::Granted : PermissionState::Denied; }

}  // namespace

Permissions check() {
  auto& privacy = platform::backend()->privacy();
  Permissions p;
  p.accessibility = state_of(privacy.accessibility_trusted());
  p.screen_recording = state_of(privacy.screen_capture_preflight());
  p.platform = "mac";
  p.executor = "current_process";
  // Both permissions are needed: with accessibility granted and screen recording denied, ready is
  // false.
  p.ready = p.accessibility == PermissionState::Granted && p.screen_recording == PermissionState::Granted;
  return p;
}

PermissionState request_accessibility() {
  if (check().accessibility == PermissionState::Granted) return PermissionState::Granted;
  // Only the prompt matters here; the answer is read again below.
  static_cast<void>(platform::backend()->privacy().accessibility_trusted_with_prompt(true));
  return check().accessibility;
}

PermissionState request_screen_recording() {
  if (check().screen_recording == PermissionState::Granted) return PermissionState::Granted;
  // The returned value is dropped in favour of the fresh check below.
  static_cast<void>(platform::backend()->privacy().screen_capture_request());
  return check().screen_recording;
}

}  // namespace cua::permissions
