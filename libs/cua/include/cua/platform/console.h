// The console lock: the I/O Registry property and the CG session dictionary.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cua/platform/value.h"

namespace cua::platform {

inline constexpr std::string_view kRegistryRootPath = "IOService:/";
inline constexpr std::string_view kConsoleLockedProperty = "IOConsoleLocked";
inline constexpr std::string_view kSessionScreenIsLockedKey = "CGSSessionScreenIsLocked";

class Console {
 public:
  virtual ~Console() = default;
  // IORegistryEntryFromPath + IORegistryEntryCreateCFProperty; empty when the
  // entry or the property does not exist.
  virtual std::optional<Value> registry_property(std::string_view entry_path,
                                                 std::string_view key) = 0;
  // CGSessionCopyCurrentDictionary; empty without a graphical session.
  virtual std::optional<std::map<std::string, Value>> session_dictionary() = 0;
};

}  // namespace cua::platform
