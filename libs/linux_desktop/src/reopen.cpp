// Reopen for an application that already runs: its windows brought back, never
// a second process.
#include <algorithm>

#include "linux_desktop/linux_desktop.h"
#include "x11_display.h"

namespace linux_desktop {

std::expected<Reopened, std::string> reopen_running(const Settings& settings, const std::string& entry_id,
                                                    bool background) {
  auto backend = make_backend(settings);
  if (!backend) return std::unexpected(backend.error());
  const auto running = (*backend)->workspace().running_applications_with_bundle_identifier(entry_id);
  if (running.empty()) return Reopened{Reopened::NotRunning, 0};
  const std::int32_t pid = running.front().pid;
  auto display = X11Display::open(settings.display);
  if (!display) return std::unexpected(display.error());
  const auto clients = (*display)->clients_front_to_back();
  std::vector<ClientWindow> own;
  std::ranges::copy_if(clients, std::back_inserter(own), [&](const ClientWindow& c) { return c.pid == pid; });
  if (own.empty()) return Reopened{Reopened::NoWindow, pid};
  for (const auto& window : own) {
    if (window.minimized) (*display)->map(window.id);
  }
  if (!background) (*display)->request_activation(own.front().id);
  return Reopened{Reopened::Shown, pid};
}

}  // namespace linux_desktop
