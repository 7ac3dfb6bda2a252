// Our GNOME Shell extension, reached on the session bus: the calls of its
// interface (dev.brisq.Cua), each bounded, each reply checked for its type.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "atspi_bus.h"

namespace linux_desktop {

inline constexpr const char* kShellExtensionUuid = "brisq-cua@brisq-cua.dev";
// The interface version this build speaks; the extension answers Version with it.
inline constexpr std::uint32_t kShellExtensionVersion = 3;

// The whole of the file a reply hands over as its 'h' value `handle`, when it
// holds at most `limit` bytes. A regular file only: a pipe could keep the
// read waiting. Large answers come so: a bus daemon relays a large message in
// small reads, and the shell's JavaScript never freed the bytes of one.
std::optional<std::vector<std::uint8_t>> read_handed_over(const Reply& reply, std::int32_t handle, std::size_t limit);

class GnomeShell {
 public:
  // An error when the session bus cannot be reached or the extension does not
  // answer with our version there.
  static std::expected<std::shared_ptr<GnomeShell>, std::string> connect(const std::string& session_bus);

  // One method of the extension's interface; `arguments` is consumed.
  Reply call(const char* method, GVariant* arguments = nullptr,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
  // Counts the extension's WindowsChanged signals: a window list (or screen
  // size) read while it stood still is still the list.
  [[nodiscard]] std::uint64_t windows_generation() const { return windows_changed_->load(); }
  [[nodiscard]] bool closed() const { return bus_->closed(); }
  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  GnomeShell(std::shared_ptr<AccessibilityBus> bus, std::string address)
      : bus_(std::move(bus)), address_(std::move(address)) {}
  std::shared_ptr<AccessibilityBus> bus_;
  std::string address_;
  // Shared with the bus's reading thread, which may outlive this object briefly.
  std::shared_ptr<std::atomic<std::uint64_t>> windows_changed_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace linux_desktop
