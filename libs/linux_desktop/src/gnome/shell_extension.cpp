/*
 * Sets up the D-Bus connection to the extension and refuses it unless the extension reports
 * exactly the version this build speaks. Later requests go through call, which fixes destination,
 * path and interface and leaves method, arguments and timeout to the caller. A reply may carry its
 * payload as a file descriptor, which read_handed_over turns into bytes.
 */
#include "shell_extension.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace linux_desktop {

namespace ax = cua::platform::ax;

std::expected<std::shared_ptr<GnomeShell>, std::string> GnomeShell::connect(const std::string& session_bus) {
  auto bus = AccessibilityBus::connect(session_bus);
  if (!bus) return std::unexpected("cannot reach the session bus " + session_bus + ": " + bus.error());
  std::shared_ptr<GnomeShell> shell(new GnomeShell(std::move(*bus), session_bus));
  // Installed before the match is added, so the first signal delivered already has a handler. It
  // holds the counter itself, not the shell object.
  shell->bus_->on_signals([changed = shell->windows_changed_](const Signal& s) {
    if (s.interface == "dev.brisq.Cua" && s.member == "WindowsChanged") changed->fetch_add(1);
  });
  // Asked for before the first list is read, so no change falls between.
  if (shell->bus_->add_match("type='signal',sender='dev.brisq.Cua',interface='dev.brisq.Cua',member='WindowsChanged'",
                             std::chrono::milliseconds(1000)) != ax::kSuccess) {
    return std::unexpected("cannot follow the window changes GNOME Shell signals on " + session_bus);
  }
  // A shell busy mapping the windows of starting applications answered in up
  // to 2.3 s here; a missing extension fails at once.
  Reply r = shell->call("Version", nullptr, std::chrono::milliseconds(5000));
  if (r.error != ax::kSuccess) {
    return std::unexpected(std::string("the brisq-cua GNOME Shell extension does not answer on the session bus; ") +
                           "enable it with `brisq-cua-desktop use gnome`, then log out and in again");
  }
  std::uint32_t version = 0;
  g_variant_get(r.body.get(), "(u)", &version);
  if (version != kShellExtensionVersion) {
    return std::unexpected("the brisq-cua GNOME Shell extension speaks version " + std::to_string(version) +
                           ", this build " + std::to_string(kShellExtensionVersion) +
                           "; install this build's with `brisq-cua-desktop use gnome`, then log out and in again");
  }
  return shell;
}

std::optional<std::vector<std::uint8_t>> read_handed_over(const Reply& reply, std::int32_t handle, std::size_t limit) {
  // The handle is an index into the reply's descriptors: with one descriptor only 0 passes.
  if (handle < 0 || static_cast<std::size_t>(handle) >= reply.fds.size()) return std::nullopt;
  const int fd = reply.fds[static_cast<std::size_t>(handle)].get();
  struct stat file{};
  if (fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || file.st_size < 0 ||
      static_cast<std::uint64_t>(file.st_size) > limit) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.st_size));
  // pread takes explicit offsets, so the read starts at byte 0 wherever the descriptor's position
  // stands. A file that shrinks after fstat ends the loop with n == 0 and yields nothing, rather
  // than a buffer with a zero tail; an empty file yields an empty vector.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

Reply GnomeShell::call(const char* method, GVariant* arguments, std::chrono::milliseconds timeout) {
  return bus_->call({"dev.brisq.Cua", "/dev/brisq/Cua", "dev.brisq.Cua", method, arguments}, timeout);
}

}  // namespace linux_desktop
