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

// How a bundle's name extension is compared: the folder scan takes only
// exactly ".app", the catalog and path resolution take ".APP" as well.
enum class ExtensionCase { Ignored, Exact };

class Bundles {
 public:
  virtual ~Bundles() = default;
  // CFBundleCreate on a folder: empty when no bundle object can be made.
  virtual std::optional<BundleInfo> open_bundle(std::string_view path) = 0;
  // Whether `path` names an application bundle on this desktop (on macOS, a
  // folder named *.app): what the catalog, the folder scan and path resolution accept.
  virtual bool is_application(std::string_view path, ExtensionCase extension = ExtensionCase::Ignored);
  // The name a file browser shows for the bundle at `path` (Finder: the file
  // name without ".app"); empty when there is none in valid UTF-8.
  virtual std::string shown_name(std::string_view path);
};

}  // namespace cua::platform
