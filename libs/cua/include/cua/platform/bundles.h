// Application bundles read from their folders (CFBundle).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace cua::platform {

struct BundleInfo {
  std::optional<std::string> identifier;       // CFBundleGetIdentifier, as stored
  std::map<std::string, std::string> strings;  // the Info dictionary's string values
};

class Bundles {
 public:
  virtual ~Bundles() = default;
  // CFBundleCreate on a folder: empty when no bundle object can be made.
  virtual std::optional<BundleInfo> open_bundle(std::string_view path) = 0;
};

}  // namespace cua::platform
