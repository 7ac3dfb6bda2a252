// Error values that cross every boundary of the system. Each case has a fixed
// display text; the carried string is the variable part.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace cua {

struct AppError {
  enum class Kind : std::uint8_t { InvalidApp, Ambiguous, NotAllowed, Launch, Discovery };
  Kind kind;
  std::string message;

  static AppError invalid_app(std::string m) { return {Kind::InvalidApp, std::move(m)}; }
  static AppError ambiguous(std::string m) { return {Kind::Ambiguous, std::move(m)}; }
  static AppError not_allowed(std::string m) { return {Kind::NotAllowed, std::move(m)}; }
  static AppError launch(std::string m) { return {Kind::Launch, std::move(m)}; }
  static AppError discovery(std::string m) { return {Kind::Discovery, std::move(m)}; }

  [[nodiscard]] std::string display() const;
  friend bool operator==(const AppError&, const AppError&) = default;
};

struct ScreenError {
  enum class Kind : std::uint8_t { NoMonitors, Capture, Encode };
  Kind kind;
  std::string message;  // empty for NoMonitors

  static ScreenError no_monitors() { return {Kind::NoMonitors, {}}; }
  static ScreenError capture(std::string m) { return {Kind::Capture, std::move(m)}; }
  static ScreenError encode(std::string m) { return {Kind::Encode, std::move(m)}; }

  [[nodiscard]] std::string display() const;
  friend bool operator==(const ScreenError&, const ScreenError&) = default;
};

struct InputError {
  enum class Kind : std::uint8_t { Backend, Failed };
  Kind kind;
  std::string message;

  [[nodiscard]] std::string display() const;
  friend bool operator==(const InputError&, const InputError&) = default;
};

// Why an application's accessibility tree could not be read.
struct SemanticError {
  enum class Kind : std::uint8_t {
    Failed,         // no more precise reason
    NotRunning,     // the process is gone, or is another user's
    NoApplication,  // the platform gives no element for the process
    NotResponding,  // it did not answer within its time: retrying would only wait again
    NoWindow,       // it shows no window with a frame: a reopen may bring one back
    Replaced,       // another process took its place during the walk
  };
  Kind kind = Kind::Failed;
  std::string message;

  friend bool operator==(const SemanticError&, const SemanticError&) = default;
};

class SessionError {
 public:
  enum class Kind : std::uint8_t {
    App,
    Semantic,
    Input,
    Capture,
    NoAppState,
    InvalidAction,
    SessionLocked,
    Service,
  };

  static SessionError app(AppError e);
  static SessionError semantic(std::string m) { return {Kind::Semantic, std::move(m)}; }
  static SessionError semantic(SemanticError e);
  static SessionError input(InputError e);
  static SessionError capture(std::string m) { return {Kind::Capture, std::move(m)}; }
  static SessionError no_app_state(std::string app_name) { return {Kind::NoAppState, std::move(app_name)}; }
  static SessionError invalid_action(std::string m) { return {Kind::InvalidAction, std::move(m)}; }
  static SessionError session_locked() { return {Kind::SessionLocked, {}}; }
  static SessionError service(std::string m) { return {Kind::Service, std::move(m)}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The carried string: for App and Input the inner error's message.
  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] AppError::Kind app_kind() const { return app_kind_; }
  [[nodiscard]] InputError::Kind input_kind() const { return input_kind_; }
  [[nodiscard]] SemanticError::Kind semantic_kind() const { return semantic_kind_; }
  [[nodiscard]] std::string display() const;

  friend bool operator==(const SessionError&, const SessionError&) = default;

 private:
  SessionError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
  AppError::Kind app_kind_ = AppError::Kind::InvalidApp;
  InputError::Kind input_kind_ = InputError::Kind::Backend;
  SemanticError::Kind semantic_kind_ = SemanticError::Kind::Failed;
};

template <class T>
using SessionResult = std::expected<T, SessionError>;

}  // namespace cua
