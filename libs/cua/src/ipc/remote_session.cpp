/*
 * The client's side of the RPC. Public calls build their params as JSON, call passes them to
 * exchange for one round trip over the socket, and the raw result is then decoded into the
 * caller's type. One request is outstanding at a time, and its id must come back in the response.
 * A transport failure, a wrong id or an undecodable result sets unusable_, after which exchange
 * refuses further calls; an error reported by the service leaves the session usable. The session
 * owns the child process and stops it on destruction.
 */
#include <sys/socket.h>

#include "cua/ipc.h"

namespace cua::ipc {
namespace {

constexpr std::string_view kEmptyParams = "{}";

SessionResult<Permissions> as_service_permissions(SessionResult<Permissions> permissions) {
  // Replaces whatever executor the service filled in, so the caller always sees the service named
  // here.
  if (permissions) permissions->executor = "service";
  return permissions;
}

}  // namespace

RemoteAppSession::RemoteAppSession(IpcReader reader, UniqueFd writer, ChildProcess child,
                                   std::filesystem::path socket_path, OptionalCancel cancel)
    : reader_(std::move(reader)),
      writer_(std::move(writer)),
      child_(std::move(child)),
      socket_path_(std::move(socket_path)),
      cancel_(std::move(cancel)) {}

// The path needs std::exchange because a moved-from optional still holds a value. Without it the
// source's destructor would pass a leftover path to stop_service_now.
RemoteAppSession::RemoteAppSession(RemoteAppSession&& other) noexcept
    : reader_(std::move(other.reader_)),
      writer_(std::move(other.writer_)),
      child_(std::move(other.child_)),
      socket_path_(std::exchange(other.socket_path_, std::nullopt)),
      next_id_(other.next_id_),
      cancel_(std::move(other.cancel_)),
      unusable_(other.unusable_) {}

RemoteAppSession& RemoteAppSession::operator=(RemoteAppSession&& other) noexcept {
  if (this != &other) {
    // The helper owned so far has to be stopped before its handles are overwritten, since nothing
    // would refer to it afterwards. This is also why self-assignment is excluded: it would stop
    // the live helper.
    stop();
    reader_ = std::move(other.reader_);
    writer_ = std::move(other.writer_);
    child_ = std::move(other.child_);
    socket_path_ = std::exchange(other.socket_path_, std::nullopt);
    next_id_ = other.next_id_;
    cancel_ = std::move(other.cancel_);
    unusable_ = other.unusable_;
  }
  return *this;
}

RemoteAppSession::~RemoteAppSession() { stop(); }

void RemoteAppSession::stop() {
  // The helper gets no chance to exit by itself; descriptors close last.
  stop_service_now(child_, socket_path_);
  reader_ = IpcReader();
  writer_.reset();
}

// Ends the conversation in both directions and kills the helper, but keeps the members in place,
// so stop can still run its full cleanup later. The validity checks cover a session whose
// descriptors were moved away.
void RemoteAppSession::mark_unusable() {
  unusable_ = true;
  if (writer_.valid()) ::shutdown(writer_.get(), SHUT_WR);
  if (reader_.fd() >= 0) ::shutdown(reader_.fd(), SHUT_RD);
  child_.kill_now();
}

SessionResult<std::string> RemoteAppSession::exchange(std::string_view method, std::string params) {
  if (unusable_) {
    return std::unexpected(
        SessionError::service("Computer Use IPC session is unusable; reconnect before another action"));
  }
  // An id is used up even when the call fails, so within a session no two requests share one.
  const std::uint64_t id = next_id_++;
  const Deadline deadline = deadline_after(kOperationDeadline);
  auto transport_failed = [this](SessionError error) {
    mark_unusable();
    return std::unexpected(std::move(error));
  };
  if (auto ok = set_receive_timeout(reader_.fd(), kSocketTimeout); !ok) return transport_failed(ok.error());
  if (auto ok = set_send_timeout(writer_.get(), kSocketTimeout); !ok) return transport_failed(ok.error());
  const RpcRequest request{id, std::string(method), std::move(params)};
  if (auto ok = write_ipc_frame(writer_.get(), to_json(request), cancel_, deadline); !ok) {
    return transport_failed(ok.error());
  }
  auto response = read_ipc_frame<RpcResponse>(reader_, cancel_, deadline);
  if (!response) return transport_failed(response.error());
  // With one request outstanding, the next frame has to be its answer. Id 6 in reply to request 7
  // means the two sides are out of step, and no later response could be matched either.
  if (response->id != id) {
    return transport_failed(SessionError::service("response id " + std::to_string(response->id) +
                                                  " does not match request " + std::to_string(id)));
  }
  // A reported error is the service's answer; the connection is still in step.
  if (response->error) return std::unexpected(SessionError::service(std::move(*response->error)));
  // decode_rpc_response turns a null result into an absent one. It becomes the text null again
  // here, and the decoder of the method decides whether that is acceptable.
  return std::move(response->result).value_or("null");
}

template <class T, class Decode>
SessionResult<T> RemoteAppSession::call(std::string_view method, std::string params, Decode decode) {
  const auto result = exchange(method, std::move(params));
  if (!result) return std::unexpected(result.error());
  auto value = decode(*result);
  if (!value) {
    // exchange has already marked the session for transport failures. A result that arrives intact
    // but has the wrong shape shows that the two sides disagree about the format, so it ends the
    // session too.
    mark_unusable();
    return std::unexpected(SessionError::service("decode " + std::string(method) + ": " + value.error()));
  }
  return std::move(*value);
}

SessionResult<std::vector<AppInfo>> RemoteAppSession::list_apps() {
  return call<std::vector<AppInfo>>("list_apps", std::string(kEmptyParams), decode_app_list);
}

SessionResult<AppInfo> RemoteAppSession::resolve(std::string_view identifier) {
  std::string params;
  json::Writer w(params);
  w.begin_object();
  w.key("identifier");
  w.string(identifier);
  w.end_object();
  return call<AppInfo>("resolve", std::move(params), decode_app_info);
}

// The application is sent back whole, not just by its identifier, and the service rebuilds it with
// decode_app_info.
SessionResult<AppObservation> RemoteAppSession::get_app_state(const AppInfo& app, bool disable_diff) {
  // Parameter objects, the nested application included, are written with ascending keys.
  std::string params;
  json::Writer w(params);
  w.begin_object();
  w.key("app");
  w.value(to_value(app));
  w.key("disable_diff");
  w.boolean(disable_diff);
  w.end_object();
  return call<AppObservation>("get_app_state", std::move(params), decode_app_observation);
}

SessionResult<Permissions> RemoteAppSession::permissions() {
  return as_service_permissions(
      call<Permissions>("permissions", std::string(kEmptyParams), decode_permissions));
}

SessionResult<Permissions> RemoteAppSession::request_permissions() {
  return as_service_permissions(
      call<Permissions>("request_permissions", std::string(kEmptyParams), decode_permissions));
}

}  // namespace cua::ipc
