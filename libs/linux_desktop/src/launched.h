// The processes our launch tool started, each with the desktop entry it was
// started from, so that an application is known by its launch even when its
// windows name another program (an Exec of a wrapper, a script, env).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "linux_desktop/linux_desktop.h"

namespace linux_desktop {

// Launches are recorded by record_launch (linux_desktop.h), one file each.
// The launches recorded whose process still runs (a record of a process
// that ended, or whose pid now names another process, is removed).
class Launches {
 public:
  static Launches read(const std::filesystem::path& folder = default_launch_folder());
  // The entry `pid` or its nearest ancestor was launched from; empty when none.
  [[nodiscard]] std::string entry_of(std::int32_t pid) const;
  [[nodiscard]] bool empty() const { return entries_.empty(); }

 private:
  std::map<std::int32_t, std::string> entries_;
};

}  // namespace linux_desktop
