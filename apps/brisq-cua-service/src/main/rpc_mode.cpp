/*
 * Answers JSON-RPC requests by looking the method name up in a table and running its handler
 * against the session backend. Handlers read their parameters first, so a malformed request is
 * refused before the session is asked anything. They then resolve the application, call the
 * session and turn the outcome into JSON or an error text. The three action methods share one path
 * and differ only in how they build the action. All requests work on the one session held by
 * reference.
 */
#include "rpc_mode.h"

#include <array>
#include <cstdint>

#include "cua/actions.h"
#include "cua/rpc.h"

namespace service {
namespace {

using cua::rpc::RpcResult;
using Json = nlohmann::json;
using Request = cua::rpc::RpcServiceBackend::Request;

RpcResult<std::string> string_param(const Request& r, const char* name) {
  const auto it = r.params.find(name);
  if (it == r.params.end() || !it->is_string()) {
    return std::unexpected("invalid params for " + std::string(r.method) + ": " + name + " must be a string");
  }
  return it->get<std::string>();
}

// nlohmann keeps -1 as signed and 1.0 as floating point, so both are refused. The value is
// compared at 64 bits before narrowing; otherwise 4294967296 would wrap to 0 and name another
// element.
RpcResult<std::uint32_t> index_param(const Request& r, const char* name) {
  const auto it = r.params.find(name);
  if (it == r.params.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX) {
    return std::unexpected("invalid params for " + std::string(r.method) + ": " + name +
                           " must be an unsigned 32-bit integer");
  }
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

RpcResult<bool> bool_param(const Request& r, const char* name) {
  const auto it = r.params.find(name);
  if (it == r.params.end() || !it->is_boolean()) {
    return std::unexpected("invalid params for " + std::string(r.method) + ": " + name +
                           " must be a boolean");
  }
  return it->get<bool>();
}

// A session error travels as its own message when it is the service's, else as its display text.
std::string error_text(const cua::SessionError& error) {
  return error.kind() == cua::SessionError::Kind::Service ? error.message() : error.display();
}

// Records travel in their written JSON form.
template <class T>
RpcResult<Json> as_result(const cua::SessionResult<T>& result) {
  if (!result) return std::unexpected(error_text(result.error()));
  // The written record is parsed back so that it sits in the reply as JSON structure, not as a
  // quoted string; a parse failure becomes the call's error.
  auto value = cua::json::parse(cua::to_json(*result));
  if (!value) return std::unexpected(value.error());
  return std::move(*value);
}

// The path the action took is dropped: the client sees null for success, or the error text.
RpcResult<Json> done(const cua::SessionResult<cua::actions::Path>& result) {
  if (!result) return std::unexpected(error_text(result.error()));
  return Json(nullptr);
}

class RpcModeBackend : public cua::rpc::RpcServiceBackend {
 public:
  // Keeps a reference only, so the session backend must outlive this object.
  explicit RpcModeBackend(SessionBackend& sessions) : sessions_(sessions) {}

  RpcResult<Json> answer(const Request& r) override {
    // Names match exactly, including case, and the first match answers.
    for (const auto& m : kMethods) {
      if (m.name == r.method) return (this->*m.handler)(r);
    }
    return std::unexpected("unknown method: " + std::string(r.method));
  }

 private:
  using Handler = RpcResult<Json> (RpcModeBackend::*)(const Request&);
  struct Method {
    std::string_view name;
    Handler handler;
  };

  RpcResult<Json> list_apps(const Request&) { return as_result(sessions_.list_apps()); }

  RpcResult<Json> resolve_app(const Request& r) {
    const auto app = string_param(r, "app");
    if (!app) return std::unexpected(app.error());
    return as_result(sessions_.resolve(*app));
  }

  RpcResult<Json> get_app_state(const Request& r) {
    const auto path = string_param(r, "app");
    if (!path) return std::unexpected(path.error());
    // disableDiff is required: leaving it out is an error, not a silent false.
    const auto disable_diff = bool_param(r, "disableDiff");
    if (!disable_diff) return std::unexpected(disable_diff.error());
    const auto app = sessions_.resolve(*path);
    if (!app) return std::unexpected(error_text(app.error()));
    return as_result(sessions_.get_app_state(*app, *disable_diff));
  }

  // Every action goes the one way the MCP server's do: on the application's
  // last observation in this session, with its lock, staleness and policy
  // checks. The action is read from the parameters after the application.
  template <class Read>
  RpcResult<Json> act(const Request& r, Read read_action) {
    const auto path = string_param(r, "app");
    if (!path) return std::unexpected(path.error());
    // Read before the application is resolved, so a bad parameter is reported even when the
    // application is unknown too.
    const RpcResult<cua::actions::Action> action = read_action();
    if (!action) return std::unexpected(action.error());
    const auto app = sessions_.resolve(*path);
    if (!app) return std::unexpected(error_text(app.error()));
    const std::uint64_t deadline = r.deadline_unix_ms;
    const auto& peer_gone = r.peer_gone;
    // Holds peer_gone by reference into the request, so it is valid only while this call runs and
    // must not be kept beyond it.
    const cua::actions::StopCheck should_stop = [&peer_gone, deadline] {
      const auto now = cua::rpc::unix_now_ms();
      // An unreadable clock counts as a stop, because the deadline could not be checked. The
      // deadline itself is still in time: with 5000, a clock at 5000 goes on and 5001 stops.
      return peer_gone() || !now || *now > deadline;
    };
    return done(sessions_.act(*app, *action, should_stop));
  }

  // The index names an element of the application's last observation.
  RpcResult<Json> click(const Request& r) {
    return act(r, [&]() -> RpcResult<cua::actions::Action> {
      const auto index = index_param(r, "elementIndex");
      if (!index) return std::unexpected(index.error());
      // Only the target is set; every other part of the click keeps its default.
      cua::actions::Click plain;
      plain.target = *index;
      return plain;
    });
  }

  RpcResult<Json> press_key(const Request& r) {
    return act(r, [&]() -> RpcResult<cua::actions::Action> {
      const auto key = string_param(r, "key");
      if (!key) return std::unexpected(key.error());
      return cua::actions::PressKey{*key};
    });
  }

  RpcResult<Json> paste(const Request& r) {
    return act(r, [&]() -> RpcResult<cua::actions::Action> {
      const auto name = string_param(r, "format");
      if (!name) return std::unexpected(name.error());
      // The format is checked before the text is read, so with both wrong the client hears about
      // the format.
      const auto format = cua::actions::paste_format(*name);
      if (!format) return std::unexpected("unsupported paste format: " + *name);
      const auto text = string_param(r, "text");
      if (!text) return std::unexpected(text.error());
      return cua::actions::Paste{*text, *format};
    });
  }

  // Stands after the handlers because its initializer takes their addresses. The size must grow
  // with the entries: a spare slot would hold an empty name and a null handler.
  static constexpr std::array<Method, 6> kMethods{{{"listApps", &RpcModeBackend::list_apps},
                                                   {"resolveApp", &RpcModeBackend::resolve_app},
                                                   {"getAppState", &RpcModeBackend::get_app_state},
                                                   {"click", &RpcModeBackend::click},
                                                   {"pressKey", &RpcModeBackend::press_key},
                                                   {"paste", &RpcModeBackend::paste}}};

  SessionBackend& sessions_;
};

}  // namespace

cua::ipc::ServeResult serve_rpc_mode(cua::ipc::UniqueFd connection, const cua::ipc::Secret& secret,
                                     SessionBackend& sessions) {
  // Lives on this stack frame for the whole serving call, which takes over the connection.
  RpcModeBackend backend(sessions);
  return cua::rpc::serve_rpc_connection(std::move(connection), secret, backend);
}

}  // namespace service
