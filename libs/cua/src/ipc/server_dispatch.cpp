/*
 * Turns a decoded request into a response by calling the backend method that its name selects.
 * Methods with parameters first decode them from the raw JSON, and the backend is not called if
 * that fails. Each path returns a response with the request's id and either a result or an error,
 * so bad params, unknown methods and backend failures reach the client as text and do not break
 * the connection.
 */
#include <array>

#include "cua/ipc.h"

namespace cua::ipc {
namespace {

// A service error travels as its own message; other errors as their display text.
std::string error_text(const SessionError& error) {
  // The client wraps this text in a new service error, so the original kind survives only as far
  // as the display text tells it.
  return error.kind() == SessionError::Kind::Service ? error.message() : error.display();
}

// Fills exactly one of result and error, and needs a to_json overload for T.
template <class T>
RpcResponse respond(std::uint64_t id, const SessionResult<T>& result) {
  if (!result) return RpcResponse{id, std::nullopt, error_text(result.error())};
  return RpcResponse{id, to_json(*result), std::nullopt};
}

RpcResponse invalid_params(const RpcRequest& request, const std::string& message) {
  return RpcResponse{request.id, std::nullopt, "invalid params for " + request.method + ": " + message};
}

RpcResponse answer_resolve(const RpcRequest& request, ServiceBackend& backend) {
  static constexpr std::array<std::string_view, 1> kNames{"identifier"};
  const auto members = json::read_record(request.params, kNames);
  if (!members) return invalid_params(request, members.error());
  // Has to come before the double dereference below: the inner star opens the decoded record, the
  // outer one the optional slot, which is empty when the member is absent.
  if (!(*members)[0]) return invalid_params(request, json::missing_field(kNames[0]));
  const auto identifier = json::read_string(*(*members)[0]);
  if (!identifier) return invalid_params(request, identifier.error());
  return respond(request.id, backend.resolve(*identifier));
}

RpcResponse answer_get_app_state(const RpcRequest& request, ServiceBackend& backend) {
  static constexpr std::array<std::string_view, 2> kNames{"app", "disable_diff"};
  const auto members = json::read_record(request.params, kNames);
  if (!members) return invalid_params(request, members.error());
  // Both slots are checked before either is opened. If both are missing, app is reported, as the
  // first in kNames.
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (!(*members)[i]) return invalid_params(request, json::missing_field(kNames[i]));
  }
  const auto app = decode_app_info(*(*members)[0]);
  if (!app) return invalid_params(request, app.error());
  const auto disable_diff = json::read_bool(*(*members)[1]);
  if (!disable_diff) return invalid_params(request, disable_diff.error());
  return respond(request.id, backend.get_app_state(*app, *disable_diff));
}

}  // namespace

// The names must match the strings that RemoteAppSession sends, compared exactly and with regard
// to case. The three methods without parameters never look at params, so extra content there is
// ignored.
RpcResponse answer_request(const RpcRequest& request, ServiceBackend& backend) {
  const std::string& method = request.method;
  if (method == "list_apps") return respond(request.id, backend.list_apps());
  if (method == "resolve") return answer_resolve(request, backend);
  if (method == "get_app_state") return answer_get_app_state(request, backend);
  if (method == "permissions") return respond(request.id, backend.permissions());
  if (method == "request_permissions") return respond(request.id, backend.request_permissions());
  return RpcResponse{request.id, std::nullopt, "unknown method: " + method};
}

}  // namespace cua::ipc
