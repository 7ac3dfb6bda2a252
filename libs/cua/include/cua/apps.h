// Applications: which ones exist, which one an identifier means, how risky
// each one is, and making the approved one run. Every record is built by
// make_app_info, so the risk policy is applied in one place. Everything here
// reaches the desktop through cua::platform only.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cua/app_catalog.h"
#include "cua/errors.h"
#include "cua/session.h"

namespace cua::apps {

template <class T>
using AppResult = std::expected<T, AppError>;

// ---- risk policy -------------------------------------------------------------

inline constexpr std::string_view kHostWarning = "Computer Use cannot target Brisq/Vantor itself.";
inline constexpr std::string_view kCommandWarning =
    "This app can execute commands; review every high-impact action.";

// A record with these values, no usage data, and the risk, warning and
// persistent-approval flag of the policy.
AppInfo make_app_info(std::string id, std::string display_name, std::optional<std::string> path,
                      bool is_running, std::optional<std::int32_t> pid);

// Which applications the user lets a caller act on: forbidden ones never,
// elevated ones only when named in allow_elevated, and, when `only` names
// any, those alone. A name is an application's id or display name.
struct UsePolicy {
  std::vector<std::string> allow_elevated;
  std::vector<std::string> only;
};
// Nothing when the policy lets the application be used; else why not, and
// what the user can do about it.
std::optional<std::string> refusal_under(const UsePolicy& policy, const AppInfo& app);

// The bundle's identifier as stored; nothing when there is no bundle, no
// identifier, or only white space.
std::optional<std::string> bundle_identifier_at(std::string_view bundle_path);

// ---- listing -----------------------------------------------------------------

// Lower-cased id, "|", canonical path: the one test of "same application".
std::string app_key(const AppInfo& app);
// Drops the "/System/Volumes/Data" or cryptex prefix Spotlight reports.
std::string normalize_spotlight_path(std::string_view path);

AppResult<std::vector<AppInfo>> running_apps();
AppResult<std::vector<AppInfo>> running_apps_with_bundle_id(std::string_view bundle_identifier);
// The folder scan with mdls usage data, computed once per process.
const std::vector<AppInfo>& fallback_apps();
// Running, catalogued (or scanned) applications, merged and ordered.
AppResult<std::vector<AppInfo>> list_apps();

// The steps of the listing, for callers that bring their own sources.
// Catalog snapshot entries as records (entries without identifier dropped).
std::vector<AppInfo> catalog_records(const std::vector<app_catalog::CatalogEntry>& entries);
// Merges `others` into the running records by key and orders the result.
std::vector<AppInfo> merge_listing(const std::vector<AppInfo>& running,
                                   const std::vector<AppInfo>& others,
                                   std::optional<std::int32_t> frontmost_pid);
// Frontmost, running, last used, use count, name; a stable sort.
void sort_listing(std::vector<AppInfo>& apps, std::optional<std::int32_t> frontmost_pid);

// ---- fallback scan and mdls --------------------------------------------------

// The application folders, then $HOME/Applications when HOME is set.
std::vector<std::string> fallback_roots();
// Bundle folders under the roots (three levels, each canonical bundle once).
std::vector<std::string> scan_application_folders(const std::vector<std::string>& roots);
// The scan's records with usage data from one mdls run (fallback_apps
// computes this once for the standard roots).
std::vector<AppInfo> build_fallback_apps(const std::vector<std::string>& roots);

struct UsageData {
  std::optional<std::int64_t> last_used_date;
  std::optional<std::uint64_t> use_count;
  friend bool operator==(const UsageData&, const UsageData&) = default;
};

// Paths compared component by component ("/a//b/." names "/a/b").
std::string path_components_key(std::string_view path);

// Parses `mdls -plist -` output. `path_map` maps component keys of scanned
// and canonical paths to the scanned path; the result is keyed by the
// component key of the path a record names.
std::map<std::string, UsageData> parse_mdls_usage(std::string_view output,
                                                  const std::map<std::string, std::string>& path_map);

// ---- resolution --------------------------------------------------------------

std::string bundle_file_stem(std::string_view path);
bool same_bundle_path(std::string_view candidate, std::string_view target,
                      const std::optional<std::string>& canonical_target);
std::optional<AppInfo> app_from_bundle_path(std::string_view path);
AppResult<AppInfo> choose_candidate(std::string_view identifier, std::vector<AppInfo> candidates);
AppResult<AppInfo> match_by_name(std::string_view identifier, const std::vector<AppInfo>& candidates);
// An absolute bundle path, a bundle identifier or a name, to exactly one
// permitted application.
AppResult<AppInfo> resolve_app(std::string_view identifier);

// ---- launch, activation, screen lock -----------------------------------------

inline constexpr std::string_view kBackgroundFlag = "-g";
inline constexpr std::chrono::seconds kLaunchWaitLimit{4};
// What a heavy application (an office suite) needs to show its first window.
inline constexpr std::chrono::seconds kHeavyLaunchWaitLimit{30};
inline constexpr std::chrono::milliseconds kLaunchPoll{40};

// The interactive console session is locked (or there is none).
bool session_is_locked();
// The running instance of exactly the approved application, launched in the
// background when needed and waited for up to `wait`.
// How a wait passes time: it sleeps, and answers false when the waiting
// should end instead (its caller no longer wants the result).
using Pause = std::function<bool(std::chrono::milliseconds)>;
// A launch's wait ends early, as a failure, once `pause` says so.
AppResult<AppInfo> ensure_app_running(const AppInfo& approved, std::chrono::seconds wait = kLaunchWaitLimit,
                                      const Pause& pause = {});
// Asks the running application to show a window, in the background unless
// `activate`.
AppResult<AppInfo> reopen_app(const AppInfo& approved, bool activate);
bool app_is_frontmost(const AppInfo& app);

}  // namespace cua::apps
