// The Accessibility and Screen Recording privacy checks and requests.
#pragma once

namespace cua::platform {

class Privacy {
 public:
  virtual ~Privacy() = default;
  // AXIsProcessTrusted
  virtual bool accessibility_trusted() = 0;
  // AXIsProcessTrustedWithOptions with kAXTrustedCheckOptionPrompt = prompt.
  virtual bool accessibility_trusted_with_prompt(bool prompt) = 0;
  // CGPreflightScreenCaptureAccess
  virtual bool screen_capture_preflight() = 0;
  // CGRequestScreenCaptureAccess
  virtual bool screen_capture_request() = 0;
};

}  // namespace cua::platform
