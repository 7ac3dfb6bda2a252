/*
 * Finds the helper service's executable on disk. An environment variable, when set, decides alone;
 * otherwise the path of the running program is read from /proc/self/exe and a fixed list of places
 * around it is tried in order. Both routes accept only a regular file, and an empty optional is
 * the only sign of failure.
 */
#include <cstdlib>
#include <system_error>

#include "cua/ipc.h"

namespace cua::ipc {
namespace {

bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  // With an error code, a missing or unreadable path gives false instead of an exception.
  return std::filesystem::is_regular_file(path, ec);  // follows symbolic links
}

bool folder_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::exists(path, ec);
}

std::optional<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

}  // namespace

// The first candidate that is a file wins, so the order below is a ranking. For
// /A/X.app/Contents/MacOS/x, macos is the MacOS folder, contents is /A/X.app/Contents and
// beside_bundle is /A. The copy inside the client's bundle is thus preferred to one next to the
// bundle, and a bare executable in the MacOS folder comes last.
std::optional<std::filesystem::path> locate_service_beside(const std::filesystem::path& executable) {
  const auto macos = executable.parent_path();
  const auto contents = macos.parent_path();
  if (!folder_exists(macos) || !folder_exists(contents)) return std::nullopt;
  const auto bundled = std::filesystem::path(kServiceBundleName) / "Contents" / "MacOS" /
                       std::string(kServiceExecutableName);
  std::vector<std::filesystem::path> candidates{
      contents / "Helpers" / bundled,
      contents / "Resources" / "Helpers" / bundled,
  };
  // The folder that holds the client's own bundle.
  const auto beside_bundle = contents.parent_path().parent_path();
  if (folder_exists(beside_bundle)) candidates.push_back(beside_bundle / bundled);
  candidates.push_back(macos / std::string(kServiceExecutableName));
  for (const auto& candidate : candidates) {
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> locate_service_executable() {
  if (const char* overridden = std::getenv(kServiceBinVariable)) {
    // An explicit choice is final: no other place is tried.
    if (is_file(overridden)) return std::filesystem::path(overridden);
    return std::nullopt;
  }
  const auto executable = running_executable();
  if (!executable) return std::nullopt;
  return locate_service_beside(*executable);
}

}  // namespace cua::ipc
