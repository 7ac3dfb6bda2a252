/*
 * Turns the session's errors into the sentences a user or agent reads, each kind adding its own
 * prefix to the stored message. The app, semantic and input factories wrap a lower-level error and
 * keep its kind beside the session's, so display() can rebuild an app or input error and reuse its
 * wording.
 */
#include "cua/errors.h"

namespace cua {

std::string AppError::display() const {
  switch (kind) {
    case Kind::InvalidApp: return "Invalid app: " + message;
    case Kind::Ambiguous: return "application identifier is ambiguous: " + message;
    case Kind::NotAllowed: return "application is not allowed for Computer Use: " + message;
    case Kind::Launch: return "could not launch or activate application: " + message;
    case Kind::Discovery: return "application discovery failed: " + message;
  }
  // Reached when kind holds a value outside the enumerators listed; the bare message is then the
  // answer.
  return message;
}

std::string ScreenError::display() const {
  switch (kind) {
    case Kind::NoMonitors: return "no monitors found";
    case Kind::Capture: return "capture failed: " + message;
    case Kind::Encode: return "png encode failed: " + message;
  }
  return message;
}

std::string InputError::display() const {
  switch (kind) {
    case Kind::Backend:
      return "could not initialize input backend: " + message +
             " (on macOS, grant Accessibility permission in System Settings \u2192 Privacy & Security)";
    case Kind::Failed: return "input failed: " + message;
  }
  return message;
}

SessionError SessionError::app(AppError e) {
  // Only the message is moved out, so e.kind can still be read on the next line.
  SessionError s(Kind::App, std::move(e.message));
  s.app_kind_ = e.kind;
  return s;
}

SessionError SessionError::semantic(SemanticError e) {
  SessionError s(Kind::Semantic, std::move(e.message));
  s.semantic_kind_ = e.kind;
  return s;
}

SessionError SessionError::input(InputError e) {
  SessionError s(Kind::Input, std::move(e.message));
  s.input_kind_ = e.kind;
  return s;
}

std::string SessionError::display() const {
  switch (kind_) {
    case Kind::App: return AppError{app_kind_, message_}.display();
    case Kind::Semantic: return "semantic UI state is unavailable: " + message_;
    case Kind::Input: return InputError{input_kind_, message_}.display();
    case Kind::Capture: return "screen capture failed: " + message_;
    // The message comes first here because it is the sentence's subject: the session passes the
    // application's name.
    case Kind::NoAppState: return message_ + " has no current app state; call get_app_state first";
    case Kind::InvalidAction: return "invalid computer-use action: " + message_;
    case Kind::SessionLocked: return "Computer Use paused because the interactive login session is locked";
    case Kind::Service: return "Computer Use service error: " + message_;
  }
  return message_;
}

}  // namespace cua
