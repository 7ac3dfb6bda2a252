// The listing: running applications merged with the catalog (or, while the
// catalog is not usable, the folder scan), ordered for people.
#include <algorithm>
#include <cerrno>
#include <map>

#include "apps/bundle_paths.h"
#include "cua/apps.h"
#include "cua/platform/backend.h"
#include "cua/utf8.h"

namespace cua::apps {
namespace {

namespace p = cua::platform;

// Prefixes under which macOS can report an application by its place on another volume instead of
// its usual path; normalize_spotlight_path removes them.
constexpr std::string_view kDataVolumePrefix = "/System/Volumes/Data";
constexpr std::string_view kCryptexAppPrefix = "/System/Volumes/Preboot/Cryptexes/App";
static_assert(kDataVolumePrefix.size() == 20 && kCryptexAppPrefix.size() == 37);

// Decides whether a reported process belongs in the listing. It must still exist and be a regular
// application, which leaves out background agents and helpers.
bool qualifies(p::Workspace& workspace, const p::RunningApplication& r) {
  if (r.pid <= 0 || r.terminated) return false;
  const int probe = workspace.probe_process(r.pid);
  // A process of another user exists all the same.
  if (probe != 0 && probe != EPERM) return false;
  return r.activation_policy == p::activation::kRegular;
}

AppInfo running_record(const p::RunningApplication& r) {
  const std::string pid_text = std::to_string(r.pid);
  // The id falls back from bundle identifier to bundle path to a "pid:123" text, so it is never
  // missing. reopen_app relies on being able to tell these forms apart.
  std::string id = r.bundle_identifier ? utf8_lossy(*r.bundle_identifier)
                   : r.bundle_url_path ? utf8_lossy(*r.bundle_url_path)
                                       : "pid:" + pid_text;
  std::string name = r.localized_name ? utf8_lossy(*r.localized_name) : "pid " + pid_text;
  std::optional<std::string> path;
  if (r.bundle_url_path) path = utf8_lossy(*r.bundle_url_path);
  return make_app_info(std::move(id), std::move(name), std::move(path), true, r.pid);
}

std::vector<AppInfo> running_records(p::Workspace& workspace,
                                     const std::vector<p::RunningApplication>& reported) {
  std::vector<AppInfo> out;
  for (const auto& r : reported) {
    if (qualifies(workspace, r)) out.push_back(running_record(r));
  }
  return out;
}

// Present values first, larger first.
template <class T>
int compare_descending(const std::optional<T>& a, const std::optional<T>& b) {
  // Negative means a goes first: 5 against 3 gives -1, nothing against 3 gives 1, and two missing
  // values tie.
  if (a && b) return *a == *b ? 0 : (*a > *b ? -1 : 1);
  if (a.has_value() != b.has_value()) return a ? -1 : 1;
  return 0;
}

}  // namespace

// The identity used to merge records and to recognise an approved application: the id in lower
// case, a bar, then the resolved path. "com.Example.App" at /Applications/X.app gives
// "com.example.app|/Applications/X.app". The path keeps its letter case.
std::string app_key(const AppInfo& app) {
  std::string key = detail::ascii_lower(app.id) + "|";
  if (app.path) {
    const auto canonical = detail::real_path(*app.path);
    // Resolving links gives one key to a bundle reached by two paths. It reads the disk, so the
    // key can change when links or the bundle do. A path that cannot be resolved is used as given.
    key += canonical ? utf8_lossy(*canonical) : *app.path;
  }
  return key;
}

// "/System/Volumes/Data/Applications/X.app" becomes "/Applications/X.app", so that it compares
// equal to the path of a running application. The bare prefix becomes "/", and other paths come
// back unchanged.
std::string normalize_spotlight_path(std::string_view path) {
  std::string_view rest = path;
  if (path.starts_with(kDataVolumePrefix)) {
    rest.remove_prefix(kDataVolumePrefix.size());
  } else if (path.starts_with(kCryptexAppPrefix)) {
    rest.remove_prefix(kCryptexAppPrefix.size());
  } else {
    return std::string(path);
  }
  return rest.empty() ? std::string("/") : std::string(rest);
}

AppResult<std::vector<AppInfo>> running_apps() {
  auto& workspace = p::backend()->workspace();
  return running_records(workspace, workspace.running_applications());
}

AppResult<std::vector<AppInfo>> running_apps_with_bundle_id(std::string_view bundle_identifier) {
  auto& workspace = p::backend()->workspace();
  return running_records(workspace, workspace.running_applications_with_bundle_identifier(bundle_identifier));
}

std::vector<AppInfo> catalog_records(const std::vector<app_catalog::CatalogEntry>& entries) {
  std::vector<AppInfo> out;
  for (const auto& entry : entries) {
    std::string path = normalize_spotlight_path(entry.path);
    auto id = bundle_identifier_at(path);
    // Entries without a readable bundle identifier are dropped here, whereas the folder scan keeps
    // such bundles under their path.
    if (!id) continue;
    AppInfo app = make_app_info(std::move(*id), entry.display_name, std::move(path), false, std::nullopt);
    app.last_used_date = entry.last_used_date;
    app.use_count = entry.use_count;
    out.push_back(std::move(app));
  }
  return out;
}

// Order: the frontmost application, other running ones, most recently used, most often used, then
// name without regard to ASCII case. Each rule decides only when those before it tie.
void sort_listing(std::vector<AppInfo>& apps, std::optional<std::int32_t> frontmost_pid) {
  auto is_front = [&](const AppInfo& a) { return frontmost_pid && a.pid == frontmost_pid; };
  // The sort is stable, so complete ties keep the key order that merge_listing hands over and the
  // listing does not shuffle between calls.
  std::ranges::stable_sort(apps, [&](const AppInfo& a, const AppInfo& b) {
    if (is_front(a) != is_front(b)) return is_front(a);
    if (a.is_running != b.is_running) return a.is_running;
    if (const int c = compare_descending(a.last_used_date, b.last_used_date)) return c < 0;
    if (const int c = compare_descending(a.use_count, b.use_count)) return c < 0;
    return detail::ascii_lower(a.display_name) < detail::ascii_lower(b.display_name);
  });
}

std::vector<AppInfo> merge_listing(const std::vector<AppInfo>& running, const std::vector<AppInfo>& others,
                                   std::optional<std::int32_t> frontmost_pid) {
  std::map<std::string, AppInfo> by_key;
  // Running records go in first so that their pid and running state survive the merge. Of two
  // processes with the same key, the later one reported is kept.
  for (const auto& app : running) by_key.insert_or_assign(app_key(app), app);
  for (const auto& app : others) {
    auto [it, inserted] = by_key.try_emplace(app_key(app), app);
    if (inserted) continue;
    AppInfo& kept = it->second;
    // Running records are built without usage data, so it is taken from the installed record while
    // the name and pid stay those of the running one.
    kept.last_used_date = app.last_used_date;
    kept.use_count = app.use_count;
    if (!kept.path) kept.path = app.path;
  }
  std::vector<AppInfo> out;
  out.reserve(by_key.size());
  for (auto& [key, app] : by_key) out.push_back(std::move(app));
  sort_listing(out, frontmost_pid);
  return out;
}

// A failure to read the running applications fails the listing, while an unusable catalog just
// switches to the folder scan. The first call that falls back also pays for that scan.
AppResult<std::vector<AppInfo>> list_apps() {
  auto running = running_apps();
  if (!running) return std::unexpected(running.error());
  const auto snapshot = app_catalog::catalog_snapshot();
  const std::vector<AppInfo> others = snapshot.usable ? catalog_records(snapshot.entries) : fallback_apps();
  return merge_listing(*running, others, p::backend()->workspace().frontmost_application_pid());
}

}  // namespace cua::apps
