// The client's side of the helper-service transport: the private socket
// directory, random tokens, newline-delimited JSON frames with deadlines and
// cancellation, the launch of the helper with its authenticated hello, the
// guards that stop it, and the remote session that forwards operations.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cua/errors.h"
#include "cua/json.h"
#include "cua/session.h"
#include "cua/time.h"

namespace cua::ipc {

// ---- constants -------------------------------------------------------------

#ifdef __APPLE__
inline constexpr std::string_view kIpcBaseDir = "/private/tmp";
#else
inline constexpr std::string_view kIpcBaseDir = "/tmp";
#endif

inline constexpr std::uint32_t IPC_PROTOCOL_VERSION = 5;
// A frame, line feed included, is at most this long.
inline constexpr std::size_t kMaxFrameBytes = std::size_t{1} << 26;
inline constexpr std::size_t kReadBufferBytes = 8192;
inline constexpr std::chrono::milliseconds kSocketTimeout{50};
inline constexpr std::chrono::seconds kStartupWait{5};
inline constexpr std::chrono::milliseconds kStartupPoll{25};
inline constexpr std::chrono::seconds kOperationDeadline{30};
inline constexpr std::chrono::milliseconds kOwnedServiceGrace{400};
inline constexpr std::chrono::milliseconds kOwnedServicePoll{10};

// Names the protocol and its version in every proof; exactly 16 bytes.
inline constexpr std::string_view kProofDomain = "brisq-cua-ipc-v2";
static_assert(kProofDomain.size() == 16);

inline constexpr std::string_view kServiceExecutableName = "brisq-cua-service";
inline constexpr std::string_view kServiceBundleName = "Brisq Computer Use Service.app";
inline constexpr const char* kServiceBinVariable = "BRISQ_CUA_SERVICE_BIN";
inline constexpr const char* kSecretVariable = "BRISQ_CUA_IPC_SECRET";
inline constexpr std::string_view kChildPath = "/usr/bin:/bin:/usr/sbin:/sbin";

using Secret = std::array<std::uint8_t, 32>;
using Deadline = Instant;

// ---- cancellation and deadlines --------------------------------------------

// A shared flag another thread may set; the transport only reads it.
class CancelFlag {
 public:
  CancelFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() const { flag_->store(true, std::memory_order_release); }
  [[nodiscard]] bool is_cancelled() const { return flag_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

using OptionalCancel = std::optional<CancelFlag>;

Deadline deadline_after(std::chrono::milliseconds span);
// Fails only when a flag is given and set.
SessionResult<void> check_cancelled(const OptionalCancel& cancel);
// Cancellation wins over an expired deadline.
SessionResult<void> check_interrupted(const OptionalCancel& cancel, Deadline deadline);

// ---- descriptors -----------------------------------------------------------

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

// The text of an errno value.
std::string system_error_text(int error);

SessionResult<void> set_receive_timeout(int fd, std::chrono::milliseconds timeout);
SessionResult<void> set_send_timeout(int fd, std::chrono::milliseconds timeout);
// A close-on-exec duplicate of fd.
SessionResult<UniqueFd> duplicate_fd(int fd);

// ---- directory, names, randomness ------------------------------------------

// Creates or validates the private per-user socket directory.
SessionResult<std::filesystem::path> ensure_ipc_directory();
// The same rule for a given path and owner (the directory is never repaired).
SessionResult<std::filesystem::path> ensure_private_directory(const std::filesystem::path& dir,
                                                              uid_t owner);
std::filesystem::path ipc_directory_path(uid_t euid);

// "service-<pid>-<token>.sock" or "rpc-<pid>-<token>.sock".
std::string service_socket_name(pid_t client_pid, std::string_view token);
std::string rpc_socket_name(pid_t client_pid, std::string_view token);

SessionResult<Secret> secure_random_bytes();
// The first n (at most 32) of 32 fresh random bytes as 2n lowercase hex characters.
SessionResult<std::string> random_hex(std::size_t n);

// ---- messages --------------------------------------------------------------

struct HelloRequest {
  std::uint32_t protocol = IPC_PROTOCOL_VERSION;
  std::uint32_t pid = 0;
  std::string nonce;
  std::string proof;
};

struct HelloAck {
  std::uint32_t protocol = 0;
  std::uint32_t service_pid = 0;
};

struct RpcRequest {
  std::uint64_t id = 0;
  std::string method;
  std::string params;  // JSON text of an object
};

struct RpcResponse {
  std::uint64_t id = 0;
  std::optional<std::string> result;  // JSON text; absent when missing or null
  std::optional<std::string> error;   // absent when missing or null
};

std::string to_json(const HelloRequest& m);
std::string to_json(const HelloAck& m);
std::string to_json(const RpcRequest& m);
std::string to_json(const RpcResponse& m);

json::Result<HelloRequest> decode_hello_request(std::string_view text);
json::Result<HelloAck> decode_hello_ack(std::string_view text);
json::Result<RpcRequest> decode_rpc_request(std::string_view text);
json::Result<RpcResponse> decode_rpc_response(std::string_view text);

// 64 lowercase hex characters of BLAKE3 keyed by the secret over
// domain label, 0, pid in decimal, 0, nonce.
std::string hello_proof(const Secret& secret, std::uint32_t pid, std::string_view nonce);
// Compares without an early exit so timing does not reveal the matching prefix.
bool proof_matches(const Secret& secret, std::uint32_t pid, std::string_view nonce,
                   std::string_view proof);

// ---- frames ----------------------------------------------------------------

// Reading end of a connection; bytes after one frame stay buffered for the next.
class IpcReader {
 public:
  IpcReader() = default;
  explicit IpcReader(UniqueFd fd);

  [[nodiscard]] int fd() const { return fd_.get(); }
  // One frame, line feed included.
  SessionResult<std::string> read_frame(const OptionalCancel& cancel, Deadline deadline);
  // The peer has closed its end (a frame may have been cut short).
  [[nodiscard]] bool saw_end_of_input() const { return saw_end_; }

 private:
  UniqueFd fd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool saw_end_ = false;
};

// Sends message_json (compact JSON) and a line feed. A gone peer is an error value.
SessionResult<void> write_ipc_frame(int fd, std::string_view message_json,
                                    const OptionalCancel& cancel, Deadline deadline);

// Receives one frame and parses it as the expected message (HelloAck or RpcResponse).
template <class Message>
SessionResult<Message> read_ipc_frame(IpcReader& reader, const OptionalCancel& cancel, Deadline deadline);
template <>
SessionResult<HelloAck> read_ipc_frame<HelloAck>(IpcReader& reader, const OptionalCancel& cancel,
                                                 Deadline deadline);
template <>
SessionResult<RpcResponse> read_ipc_frame<RpcResponse>(IpcReader& reader, const OptionalCancel& cancel,
                                                       Deadline deadline);

// ---- the service executable and its process --------------------------------

// BRISQ_CUA_SERVICE_BIN when set, else the places beside the running executable.
std::optional<std::filesystem::path> locate_service_executable();
// The places beside a given executable, in order.
std::optional<std::filesystem::path> locate_service_beside(const std::filesystem::path& executable);

// A started child: running until reaped, then exited; released once no longer owned.
class ChildProcess {
 public:
  enum class State : std::uint8_t { Running, Exited, Released };

  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid), state_(State::Running) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() = default;  // the guards decide how a child is stopped

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] State state() const { return state_; }
  [[nodiscard]] int exit_status() const { return status_; }  // waitpid status once exited

  // Non-blocking: true once the child has exited (reaping it).
  SessionResult<bool> has_exited();
  // SIGKILL while not reaped; errors ignored.
  void kill_now();
  // Blocking reap, repeated while interrupted.
  void reap();

 private:
  pid_t pid_ = -1;
  State state_ = State::Released;
  int status_ = 0;
};

// Starts program with exactly these arguments and environment ("NAME=value"),
// standard input and output on the null device, standard error inherited and
// no other descriptor. A failure reads "launch " + what + ": " + the reason,
// where what is the program's path unless another name is given.
SessionResult<ChildProcess> spawn_child(const std::filesystem::path& program,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& environment,
                                        std::optional<std::string_view> what = std::nullopt);

// Which protocol a launched helper speaks; the two modes differ in a few
// details of their environment and their messages.
enum class HelperMode : std::uint8_t { Ipc, Rpc };

// The helper's environment: the secret, HOME, TMPDIR and PATH. The IPC helper
// also gets LANG and, only when the client's switch is exactly "1", the
// diagnostics switch; the RPC helper never gets LANG and always gets the
// switch, as "1" or "0". Nothing else is inherited.
std::vector<std::string> service_environment(std::string_view secret_hex,
                                             HelperMode mode = HelperMode::Ipc);

// What every launch draws before it starts a helper: the private directory,
// a fresh secret and a socket path with a fresh token inside the directory.
struct LaunchMaterials {
  std::filesystem::path socket_path;
  Secret secret{};
};
SessionResult<LaunchMaterials> draw_launch_materials(HelperMode mode);

void remove_socket_file(const std::filesystem::path& path);

// Owns the child and socket path while a launch is in progress; dropping it
// kills and reaps the child at once and removes the socket file.
class ServiceStartup {
 public:
  ServiceStartup(ChildProcess child, std::filesystem::path socket_path);
  ~ServiceStartup();
  ServiceStartup(const ServiceStartup&) = delete;
  ServiceStartup& operator=(const ServiceStartup&) = delete;

  ChildProcess& child() { return *child_; }
  [[nodiscard]] const std::filesystem::path& socket_path() const { return *socket_path_; }
  ChildProcess take_child();
  std::filesystem::path take_socket_path();

 private:
  std::optional<ChildProcess> child_;
  std::optional<std::filesystem::path> socket_path_;
};

// Owns a helper for a whole native RPC session; dropping it gives the child a
// short grace period to exit by itself before killing it.
class OwnedService {
 public:
  OwnedService(ChildProcess child, std::filesystem::path socket_path);
  ~OwnedService();
  OwnedService(OwnedService&& other) noexcept;
  OwnedService& operator=(OwnedService&& other) noexcept;
  OwnedService(const OwnedService&) = delete;
  OwnedService& operator=(const OwnedService&) = delete;

  [[nodiscard]] pid_t pid() const { return child_.pid(); }
  ChildProcess& child() { return child_; }
  // Stops the child as the drop does and returns its wait status.
  int stop();

 private:
  ChildProcess child_;
  std::optional<std::filesystem::path> socket_path_;
};

// Kills (when still running), reaps and removes the socket file.
void stop_service_now(ChildProcess& child, std::optional<std::filesystem::path>& socket_path);

// The texts a start-up wait fails with; they differ between the two helpers.
struct StartupWording {
  std::string_view cancelled;
  std::string_view timed_out;
  std::string_view exited;
  // Prefix of the last connect error once time is up; empty reports timed_out.
  std::string_view connect_failed;
};
inline constexpr StartupWording kIpcStartupWording{
    "Computer Use RPC cancelled", "Computer Use RPC timed out",
    "Computer Use service exited during startup", "connect to Computer Use service: "};

// Connects to the helper's socket once it exists, watching the child; the
// start-up wait of every launch.
SessionResult<UniqueFd> wait_for_service_socket(const std::filesystem::path& socket_path,
                                                ChildProcess& child, const OptionalCancel& cancel,
                                                const StartupWording& wording = kIpcStartupWording);

// ---- the remote session ----------------------------------------------------

class RemoteAppSession : public AppSessionApi {
 public:
  static SessionResult<RemoteAppSession> connect(std::uint32_t max_image_long,
                                                 OptionalCancel cancel);

  RemoteAppSession(RemoteAppSession&& other) noexcept;
  RemoteAppSession& operator=(RemoteAppSession&&) noexcept;
  RemoteAppSession(const RemoteAppSession&) = delete;
  RemoteAppSession& operator=(const RemoteAppSession&) = delete;
  ~RemoteAppSession() override;

  SessionResult<std::vector<AppInfo>> list_apps() override;
  SessionResult<AppInfo> resolve(std::string_view identifier) override;
  SessionResult<AppObservation> get_app_state(const AppInfo& app, bool disable_diff) override;
  SessionResult<Permissions> permissions();
  SessionResult<Permissions> request_permissions();

  // Cuts the connection and kills the helper; every later call fails at once.
  void mark_unusable();
  [[nodiscard]] bool unusable() const { return unusable_; }
  [[nodiscard]] pid_t service_pid() const { return child_.pid(); }
  [[nodiscard]] const std::optional<std::filesystem::path>& socket_path() const {
    return socket_path_;
  }

 private:
  RemoteAppSession(IpcReader reader, UniqueFd writer, ChildProcess child,
                   std::filesystem::path socket_path, OptionalCancel cancel);
  // One request and its response; the raw result text (or "null").
  SessionResult<std::string> exchange(std::string_view method, std::string params);
  template <class T, class Decode>
  SessionResult<T> call(std::string_view method, std::string params, Decode decode);
  void stop();

  IpcReader reader_;
  UniqueFd writer_;
  ChildProcess child_;
  std::optional<std::filesystem::path> socket_path_;
  std::uint64_t next_id_ = 1;
  OptionalCancel cancel_;
  bool unusable_ = false;
};

// ---- the service side -------------------------------------------------------

// What a helper service serves: the session operations and the two permission
// operations. The shipped service plugs its desktop backend in here.
class ServiceBackend : public AppSessionApi {
 public:
  virtual SessionResult<Permissions> permissions() = 0;
  virtual SessionResult<Permissions> request_permissions() = 0;
};

using ServeResult = std::expected<void, std::string>;

// Reads the helper's secret from its 64 hex characters.
std::optional<Secret> parse_secret(std::string_view hex);

// Binds the socket (inside the private directory), accepts exactly one
// connection, removes the socket file and returns the connection.
std::expected<UniqueFd, std::string> accept_one_client(const std::filesystem::path& socket_path,
                                                       std::chrono::milliseconds wait);

// Answers the hello only for a peer of the same user whose pid is the one in
// the hello and whose proof verifies; then serves requests one at a time
// until the client closes the connection.
ServeResult serve_ipc_connection(UniqueFd connection, const Secret& secret, ServiceBackend& backend);

// One request of the connection, answered by the backend.
RpcResponse answer_request(const RpcRequest& request, ServiceBackend& backend);

}  // namespace cua::ipc
