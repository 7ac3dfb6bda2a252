// Reopen for an application that already runs: its windows brought back, never
// a second process.
#include <algorithm>

#include <gio/gio.h>

#include "linux_desktop/linux_desktop.h"
#include "shell_windows.h"
#include "x11_display.h"

namespace linux_desktop {
namespace {

// GNOME Shell shows a window again only by activating it.
std::expected<Reopened, std::string> reopen_in_gnome(const Settings& settings, std::int32_t pid, bool background) {
  auto shell = GnomeShell::connect(settings.session_bus.value_or(""));
  if (!shell) return std::unexpected(shell.error());
  GnomeShellWindows windows(*shell);
  // Front to back, so own.front() below is the process's frontmost window.
  const auto own = windows.clients_of(pid);
  if (own.empty()) return Reopened{Reopened::NoWindow, pid};
  const bool hidden = std::ranges::any_of(own, &ClientWindow::minimized);
  // With background set, Activate is sent only if some window is minimized, so an application
  // already on view does not take the focus.
  if (!background || hidden) {
    // A window that closed since the list was read has no id any more, and nothing is sent.
    const auto id = windows.shell_id(own.front().id);
    if (id) (*shell)->call("Activate", g_variant_new("(t)", *id));
  }
  return Reopened{Reopened::Shown, pid};
}

}  // namespace

std::expected<Reopened, std::string> reopen_running(const Settings& settings, const std::string& entry_id,
                                                    bool background) {
  auto backend = make_backend(settings);
  if (!backend) return std::unexpected(backend.error());
  const auto running = (*backend)->workspace().running_applications_with_bundle_identifier(entry_id);
  if (running.empty()) return Reopened{Reopened::NotRunning, 0};
  // When several processes run for the entry, the first one listed is taken.
  const std::int32_t pid = running.front().pid;
  // GNOME on Wayland goes through the extension; other sessions continue on the X display.
  if (settings.session == Session::GnomeWayland) return reopen_in_gnome(settings, pid, background);
  auto display = X11Display::open(settings.display);
  if (!display) return std::unexpected(display.error());
  const auto clients = (*display)->clients_front_to_back();
  std::vector<ClientWindow> own;
  std::ranges::copy_if(clients, std::back_inserter(own), [&](const ClientWindow& c) { return c.pid == pid; });
  if (own.empty()) return Reopened{Reopened::NoWindow, pid};
  // Each minimized window is mapped, in the background too; only the request for focus depends on
  // the flag, and it comes after the mapping.
  for (const auto& window : own) {
    if (window.minimized) (*display)->map(window.id);
  }
  // own is known not to be empty here, and its first window is the frontmost.
  if (!background) (*display)->request_activation(own.front().id);
  return Reopened{Reopened::Shown, pid};
}

}  // namespace linux_desktop
