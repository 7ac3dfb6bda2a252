/*
 * Starts the helper service as a child process and turns it into a connected session. Control runs
 * from locating the executable and drawing a socket path and secret, through spawning, waiting for
 * the socket and wrapping it in a connection, to a hello that has to succeed before a session
 * object exists. The child gets the secret in its environment, and the hello then proves to it
 * that the caller holds the same one. Cancellation is looked at between the steps, and a failure
 * at one step is returned without trying the next.
 */
#include <unistd.h>

#include "cua/encoding.h"
#include "cua/ipc.h"
#include "ipc/connection.h"

namespace cua::ipc {
namespace {

struct LaunchPlan {
  std::filesystem::path executable;
  LaunchMaterials materials;
};

SessionResult<LaunchPlan> plan_launch() {
  const auto executable = locate_service_executable();
  if (!executable) {
    return std::unexpected(
        SessionError::service("signed brisq-cua-service is not installed beside the application"));
  }
  auto materials = draw_launch_materials(HelperMode::Ipc);
  if (!materials) return std::unexpected(materials.error());
  return LaunchPlan{*executable, std::move(*materials)};
}

// Proves knowledge of the secret and checks who answered.
SessionResult<void> say_hello(Connection& connection, const Secret& secret, pid_t child_pid,
                              const OptionalCancel& cancel) {
  // One deadline spans both the hello and its acknowledgement, so a slow write leaves less time
  // for the answer.
  const Deadline deadline = deadline_after(kOperationDeadline);
  const auto nonce = random_hex(16);
  if (!nonce) return std::unexpected(nonce.error());
  const auto pid = static_cast<std::uint32_t>(::getpid());
  // The pid is sent in clear and also hashed into the proof. The service compares it with the pid
  // the kernel reports for the socket, so it has to be this process's own.
  const HelloRequest hello{IPC_PROTOCOL_VERSION, pid, *nonce, hello_proof(secret, pid, *nonce)};
  if (auto ok = write_ipc_frame(connection.writer.get(), to_json(hello), cancel, deadline); !ok) return ok;
  const auto ack = read_ipc_frame<HelloAck>(connection.reader, cancel, deadline);
  if (!ack) return std::unexpected(ack.error());
  // An answer that arrives just as the caller cancels or time runs out still counts as a failure.
  if (auto ok = check_interrupted(cancel, deadline); !ok) return ok;
  if (ack->protocol != IPC_PROTOCOL_VERSION) {
    return std::unexpected(
        SessionError::service("service protocol mismatch: " + std::to_string(ack->protocol)));
  }
  // Ties the answer to the process spawned here: if child 4120 was launched and the
  // acknowledgement names 4121, the hello fails.
  if (static_cast<pid_t>(ack->service_pid) != child_pid) {
    return std::unexpected(
        SessionError::service("service acknowledgement pid does not match launched helper"));
  }
  return {};
}

}  // namespace

SessionResult<RemoteAppSession> RemoteAppSession::connect(std::uint32_t max_image_long,
                                                          OptionalCancel cancel) {
  if (auto ok = check_cancelled(cancel); !ok) return std::unexpected(ok.error());
  const auto plan = plan_launch();
  if (!plan) return std::unexpected(plan.error());
  if (auto ok = check_cancelled(cancel); !ok) return std::unexpected(ok.error());
  const std::vector<std::string> args{"--socket", plan->materials.socket_path.string(), "--max-image-long",
                                      std::to_string(max_image_long)};
  // The secret is kept out of args because command lines commonly show up in process listings.
  const auto environment = service_environment(hex_encode(plan->materials.secret));
  // The last point at which a cancellation costs no process.
  if (auto ok = check_cancelled(cancel); !ok) return std::unexpected(ok.error());
  auto child = spawn_child(plan->executable, args, environment);
  if (!child) return std::unexpected(child.error());

  // Holds the child and the socket path across the early returns below, until take_child and
  // take_socket_path hand them to the session.
  ServiceStartup startup(std::move(*child), plan->materials.socket_path);
  auto socket = wait_for_service_socket(startup.socket_path(), startup.child(), cancel);
  if (!socket) return std::unexpected(socket.error());
  if (auto ok = check_cancelled(cancel); !ok) return std::unexpected(ok.error());
  auto connection = prepare_connection(std::move(*socket));
  if (!connection) return std::unexpected(connection.error());
  if (auto ok = say_hello(*connection, plan->materials.secret, startup.child().pid(), cancel); !ok) {
    return std::unexpected(ok.error());
  }
  return RemoteAppSession(std::move(connection->reader), std::move(connection->writer),
                          startup.take_child(), startup.take_socket_path(), std::move(cancel));
}

}  // namespace cua::ipc

