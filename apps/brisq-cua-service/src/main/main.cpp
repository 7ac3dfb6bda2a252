// brisq-cua-service: serves one client over the private IPC socket it is told
// to create, after the client has proved it knows the per-launch secret.
#include <cstdio>
#include <string>
#include <vector>

#include "cua/clipboard_journal.h"
#include "cua/ipc.h"
#include "options.h"
#include "desktop_choice/desktop_choice.h"
#include "rpc_mode.h"
#include "session_backend.h"

namespace {

// The client's start-up wait is 5 s; a client that has not come by then never
// will. Twice that leaves room for a loaded machine without leaving an orphan long.
constexpr std::chrono::seconds kAcceptWait{10};

int fail(const std::string& message, int exit_code) {
  std::fprintf(stderr, "brisq-cua-service: %s\n", message.c_str());
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  // The desktop the user chose (brisq-cua-desktop); the simulated one by default.
  // Without it every answer would describe an empty desktop: no answer instead.
  if (const auto installed = desktop_choice::install_chosen_backend(); !installed) {
    return fail("desktop unavailable: " + installed.error(), 1);
  }
  // A paste of an earlier service killed before it put the clipboard back.
  cua::recover_clipboard_at_start("brisq-cua-service");
  const auto options = service::parse_options(args);
  if (!options) return fail(options.error(), 2);
  const auto secret = service::take_secret();
  if (!secret) return fail(secret.error(), 2);

  auto connection = cua::ipc::accept_one_client(options->socket_path, kAcceptWait);
  if (!connection) return fail(connection.error(), 1);
  service::SessionBackend backend(options->max_image_long);
  const auto served = options->rpc ? service::serve_rpc_mode(std::move(*connection), *secret, backend)
                                   : cua::ipc::serve_ipc_connection(std::move(*connection), *secret, backend);
  if (!served) return fail(served.error(), 1);
  return 0;
}
