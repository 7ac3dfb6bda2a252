// Running applications and the shared workspace (NSWorkspace,
// NSRunningApplication) plus the kill(pid, 0) probe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cua::platform {

// NSApplicationActivationPolicy values.
namespace activation {
inline constexpr std::int64_t kRegular = 0;
inline constexpr std::int64_t kAccessory = 1;
inline constexpr std::int64_t kProhibited = 2;
}  // namespace activation

// What one NSRunningApplication answers; each missing property is empty.
struct RunningApplication {
  std::int32_t pid = 0;
  bool terminated = false;
  std::int64_t activation_policy = activation::kRegular;
  std::optional<std::string> localized_name;
  std::optional<std::string> bundle_url_path;
  std::optional<std::string> bundle_identifier;
  friend bool operator==(const RunningApplication&, const RunningApplication&) = default;
};

// Who a process is (proc_pidinfo BSD info and proc_pidpath): enough to tell a
// process from a later one that reused its pid.
struct ProcessIdentity {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
  std::string executable_path;
  std::uint64_t start_time = 0;  // clock ticks since boot
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// The kernel's answer for a pid; empty when the process does not exist.
std::optional<ProcessIdentity> read_process_identity(std::int32_t pid);

// Where a process stands in the process table (proc_pidinfo BSD info):
// ended (a zombie its parent has not reaped), its parent, its start.
struct ProcessStatus {
  bool ended = false;
  std::int32_t parent = 0;
  std::uint64_t start_time = 0;  // clock ticks since boot
};
std::optional<ProcessStatus> read_process_status(std::int32_t pid);

class Workspace {
 public:
  virtual ~Workspace() = default;

  // runningApplications, in the workspace's order.
  virtual std::vector<RunningApplication> running_applications() = 0;
  // runningApplicationsWithBundleIdentifier:
  virtual std::vector<RunningApplication> running_applications_with_bundle_identifier(
      std::string_view bundle_identifier) = 0;
  // frontmostApplication.processIdentifier; empty when there is none.
  virtual std::optional<std::int32_t> frontmost_application_pid() = 0;
  // URLsForApplicationsWithBundleIdentifier:, as paths.
  virtual std::vector<std::string> application_paths_for_bundle_identifier(
      std::string_view bundle_identifier) = 0;
  // fullPathForApplication:
  virtual std::optional<std::string> full_path_for_application(std::string_view name) = 0;
  // kill(pid, 0): 0 when the process can be signalled, else the errno value.
  virtual int probe_process(std::int32_t pid) = 0;
  virtual std::optional<ProcessIdentity> process_identity(std::int32_t pid) {
    return read_process_identity(pid);
  }
};

}  // namespace cua::platform
