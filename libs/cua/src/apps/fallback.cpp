// The fallback list: a once-per-process scan of the application folders with
// usage data from one mdls run.
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

#include "apps/bundle_paths.h"
#include "support/tool_run.h"
#include "cua/apps.h"
#include "cua/platform/backend.h"
#include "cua/utf8.h"

namespace cua::apps {
namespace {

// Usage data is a nicety: a metadata tool that hangs costs the listing at most this long.
constexpr std::chrono::seconds kMdlsToolLimit{10};

namespace fs = std::filesystem;
namespace p = cua::platform;

// A root's own entries are the first level.
constexpr int kDeepestScannedLevel = 2;

// The path is requested along with the usage data because parse_mdls_usage matches records to
// applications by it, not by their order.
const std::vector<std::string> kMdlsOptions = {"-plist", "-", "-name", "kMDItemLastUsedDate_Ranking", "-name",
                                               "kMDItemUseCount", "-name", "kMDItemPath"};

// Collects bundles below one folder. A folder that cannot be opened is skipped without an error,
// so the other roots still count.
void scan_folder(p::Bundles& bundles, const fs::path& folder, int depth, std::set<std::string>& seen,
                 std::vector<std::string>& found) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path& child = it->path();  // the folder joined with the entry's name
    if (bundles.is_application(child.string(), p::ExtensionCase::Exact)) {
      // Duplicates are recognised by the resolved path, but the path as scanned is what gets
      // stored. When a bundle is reachable through two roots or a link, the first one found wins.
      const std::string canonical = detail::real_path(child.string()).value_or(child.string());
      if (seen.insert(canonical).second) found.push_back(child.string());
      // A bundle is itself a directory; going on here keeps the scan from descending into it and
      // listing helper applications inside.
      continue;
    }
    std::error_code type_ec;
    // Roots are scanned at depth 0, so folders at depths 0, 1 and 2 are read. Under /Applications,
    // a/b/X.app is found and a/b/c/X.app is not.
    if (depth < kDeepestScannedLevel && fs::is_directory(child, type_ec)) {
      scan_folder(bundles, child, depth + 1, seen, found);
    }
  }
}

// Maps both the scanned and the resolved form of each path to the scanned one, so a record is
// matched whichever form the tool reports.
std::map<std::string, std::string> path_map_of(const std::vector<std::string>& paths) {
  std::map<std::string, std::string> map;
  for (const auto& path : paths) {
    map.insert_or_assign(path_components_key(path), path);
    if (auto canonical = detail::real_path(path)) map.insert_or_assign(path_components_key(*canonical), path);
  }
  return map;
}

std::map<std::string, UsageData> mdls_usage(const std::vector<std::string>& paths) {
  // With no paths there is nothing to ask, and the tool is not started.
  if (paths.empty()) return {};
  std::vector<std::string> args = kMdlsOptions;
  args.insert(args.end(), paths.begin(), paths.end());
  const auto run = support::run_tool(p::backend()->system().tool(p::SystemTool::Mdls), args, kMdlsToolLimit);
  // A tool that is missing, fails or runs out of time costs the usage data, not the applications:
  // the records are still built, with empty dates and counts.
  if (!run || !run->succeeded) return {};
  return parse_mdls_usage(utf8_lossy(run->standard_output), path_map_of(paths));
}

std::vector<AppInfo> records_with_usage(const std::vector<std::string>& paths) {
  const auto usage = mdls_usage(paths);
  std::vector<AppInfo> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    std::string utf8_path = utf8_lossy(path);
    // A bundle without an identifier is kept under its path as id, and a bundle without a shown
    // name is shown under its id.
    std::string id = bundle_identifier_at(path).value_or(utf8_path);
    std::string name = p::backend()->bundles().shown_name(path);
    if (name.empty()) name = id;
    AppInfo app = make_app_info(std::move(id), std::move(name), std::move(utf8_path), false, std::nullopt);
    // The lookup uses the key of the scanned path, the same form under which parse_mdls_usage
    // stores a record it could map.
    if (const auto it = usage.find(path_components_key(path)); it != usage.end()) {
      app.last_used_date = it->second.last_used_date;
      app.use_count = it->second.use_count;
    }
    out.push_back(std::move(app));
  }
  return out;
}

}  // namespace

std::vector<std::string> fallback_roots() {
  auto& system = p::backend()->system();
  std::vector<std::string> roots = {system.folder(p::SystemFolder::Applications),
                                    system.folder(p::SystemFolder::SystemApplications),
                                    system.folder(p::SystemFolder::SystemUtilities)};
  // Without HOME the list simply lacks the user's own folder.
  if (const char* home = std::getenv("HOME")) roots.push_back((fs::path(home) / "Applications").string());
  return roots;
}

std::vector<std::string> scan_application_folders(const std::vector<std::string>& roots) {
  std::set<std::string> seen;
  std::vector<std::string> found;
  auto& bundles = p::backend()->bundles();
  // One seen set serves all roots, so the order of the roots decides which path a shared bundle
  // keeps.
  for (const auto& root : roots) scan_folder(bundles, root, 0, seen, found);
  return found;
}

std::vector<AppInfo> build_fallback_apps(const std::vector<std::string>& roots) {
  return records_with_usage(scan_application_folders(roots));
}

// The first call pays for the scan and the tool run while concurrent callers wait for it. Later
// calls return the same list, so applications installed meanwhile do not appear. The reference
// stays valid for the rest of the process.
const std::vector<AppInfo>& fallback_apps() {
  static std::once_flag once;
  static std::vector<AppInfo> apps;
  std::call_once(once, [] { apps = build_fallback_apps(fallback_roots()); });
  return apps;
}

}  // namespace cua::apps
