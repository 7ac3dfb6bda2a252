/*
 * Makes a uniquely named folder under the temporary directory and hands it out in a guard that
 * deletes the whole tree when destroyed; a moved-from guard holds an empty path and deletes
 * nothing.
 */
#include "screen/screenshot_tool.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace cua::screen {

std::expected<PrivateFolder, int> PrivateFolder::create(const std::string& prefix) {
  // mkdtemp overwrites the six X's in place, so the pattern must be writable and afterwards holds
  // the real path.
  std::string pattern = (temporary_directory() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(errno);
  return PrivateFolder(std::filesystem::path(pattern));
}

PrivateFolder::~PrivateFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path temporary_directory() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

}  // namespace cua::screen
