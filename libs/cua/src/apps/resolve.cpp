// Resolution: an absolute bundle path, a bundle identifier or a name, to
// exactly one permitted application, or the reason why not.
#include <algorithm>
#include <map>

#include "apps/bundle_paths.h"
#include "cua/apps.h"
#include "cua/platform/backend.h"
#include "cua/utf8.h"

namespace cua::apps {
namespace {

namespace p = cua::platform;

// Bounds the length of the ambiguity message; further candidates are left out of the text but
// still make the result ambiguous.
constexpr std::size_t kListedCandidates = 8;
// Info dictionary keys for the display name, in order of preference.
constexpr std::array<std::string_view, 2> kDisplayNameKeys = {"CFBundleDisplayName", "CFBundleName"};

// A blank value is passed over like a missing one: with a CFBundleDisplayName of spaces and a
// CFBundleName of "Notes" the result is "Notes". The file stem is the last resort, also when the
// bundle cannot be opened.
std::string display_name_of_bundle(const std::string& resolved) {
  if (const auto bundle = p::backend()->bundles().open_bundle(resolved)) {
    for (const auto key : kDisplayNameKeys) {
      const auto it = bundle->strings.find(std::string(key));
      if (it != bundle->strings.end() && !trim_white_space(it->second).empty()) return it->second;
    }
  }
  return bundle_file_stem(resolved);
}

std::string describe(const AppInfo& app) {
  return app.display_name + " (" + app.id + ", " + app.path.value_or("path unavailable") + ")";
}

// Stops Forbidden applications alone. Elevated ones pass with their warning attached, since
// consent for them is tested in refusal_under.
AppResult<AppInfo> permitted(AppInfo app) {
  if (app.risk == AppRisk::Forbidden) return std::unexpected(AppError::not_allowed(app.display_name));
  return app;
}

}  // namespace

std::string bundle_file_stem(std::string_view path) {
  return utf8_lossy(detail::file_stem(detail::last_component(path).value_or("")));
}

// Compares the paths as written first and asks the file system about the candidate only when they
// differ. Without a canonical target a textual mismatch is final, and a relative candidate is
// rejected at once.
bool same_bundle_path(std::string_view candidate, std::string_view target,
                      const std::optional<std::string>& canonical_target) {
  if (!candidate.starts_with('/')) return false;
  if (path_components_key(candidate) == path_components_key(target)) return true;
  if (!canonical_target) return false;
  const auto resolved = detail::real_path(candidate);
  return resolved && path_components_key(*resolved) == path_components_key(*canonical_target);
}

// Prefers the running instance of this bundle, which carries the live process details, and
// otherwise builds an entry marked as not running. Nothing is returned when the path does not
// resolve, is not an application or has no usable identifier.
std::optional<AppInfo> app_from_bundle_path(std::string_view path) {
  const auto resolved = detail::real_path(path);
  if (!resolved) return std::nullopt;
  if (!p::backend()->bundles().is_application(*resolved)) return std::nullopt;
  auto id = bundle_identifier_at(*resolved);
  if (!id) return std::nullopt;

  if (auto running = running_apps_with_bundle_id(*id)) {
    for (auto& app : *running) {
      if (!detail::equals_ignoring_ascii_case(app.id, *id) || !app.path) continue;
      // Several installed copies can share one identifier, so a running application must also come
      // from this very bundle before its process is reported for it.
      if (!same_bundle_path(*app.path, *resolved, resolved)) continue;
      app.path = utf8_lossy(*resolved);
      return std::move(app);
    }
  }
  return make_app_info(std::move(*id), display_name_of_bundle(*resolved), utf8_lossy(*resolved), false,
                       std::nullopt);
}

// Merges candidates with equal app_key and succeeds only if a single one remains. Three candidates
// of which two share a key leave two entries, hence an ambiguity error; the map also puts the
// listed candidates in key order.
AppResult<AppInfo> choose_candidate(std::string_view identifier, std::vector<AppInfo> candidates) {
  std::map<std::string, AppInfo> by_key;  // the first of equal keys stays
  // The std::move is a mere cast, so app_key still reads an intact app whichever argument is
  // evaluated first.
  for (auto& app : candidates) by_key.try_emplace(app_key(app), std::move(app));
  if (by_key.empty()) return std::unexpected(AppError::invalid_app(std::string(identifier)));
  if (by_key.size() == 1) return permitted(std::move(by_key.begin()->second));

  std::string message = std::string(identifier) + "; candidates: ";
  std::size_t listed = 0;
  for (const auto& [key, app] : by_key) {
    if (listed == kListedCandidates) break;
    if (listed++ > 0) message += ", ";
    message += describe(app);
  }
  return std::unexpected(AppError::ambiguous(std::move(message)));
}

// An identifier match takes precedence: once one exists, applications that merely bear the same
// name are not considered and cannot cause ambiguity.
AppResult<AppInfo> match_by_name(std::string_view identifier, const std::vector<AppInfo>& candidates) {
  std::vector<AppInfo> by_id;
  std::ranges::copy_if(candidates, std::back_inserter(by_id),
                       [&](const AppInfo& a) { return detail::equals_ignoring_ascii_case(a.id, identifier); });
  if (!by_id.empty()) return choose_candidate(identifier, std::move(by_id));

  auto stem_matches = [&](const AppInfo& a) {
    if (!a.path) return false;
    const auto stem = detail::file_stem(detail::last_component(*a.path).value_or(""));
    // Stems that are not valid UTF-8 are skipped rather than compared in a lossy form, which could
    // make different file names look alike.
    return is_valid_utf8(stem) && detail::equals_ignoring_ascii_case(stem, identifier);
  };
  std::vector<AppInfo> by_name;
  std::ranges::copy_if(candidates, std::back_inserter(by_name), [&](const AppInfo& a) {
    return detail::equals_ignoring_ascii_case(a.display_name, identifier) || stem_matches(a);
  });
  return choose_candidate(identifier, std::move(by_name));
}

// Tries the most specific reading first: absolute path, bundle identifier, the workspace's own
// name lookup, then the full listing. A failed absolute path is an error straight away and is not
// retried as a name.
AppResult<AppInfo> resolve_app(std::string_view identifier) {
  const std::string_view trimmed = trim_white_space(identifier);
  if (trimmed.empty()) return std::unexpected(AppError::invalid_app("empty identifier"));

  if (trimmed.starts_with('/')) {
    auto app = app_from_bundle_path(trimmed);
    if (!app) return std::unexpected(AppError::invalid_app(std::string(trimmed)));
    return permitted(std::move(*app));
  }

  auto& workspace = p::backend()->workspace();
  std::vector<AppInfo> registered;
  for (const auto& path : workspace.application_paths_for_bundle_identifier(trimmed)) {
    if (auto app = app_from_bundle_path(path)) registered.push_back(std::move(*app));
  }
  // Appended after the registered bundles, so that on equal keys choose_candidate keeps the
  // registered entry.
  if (auto running = running_apps_with_bundle_id(trimmed)) {
    std::ranges::move(*running, std::back_inserter(registered));
  }
  if (!registered.empty()) return choose_candidate(trimmed, std::move(registered));

  if (const auto path = workspace.full_path_for_application(trimmed)) {
    // A path that yields no application is not an error here; the search goes on in the listing.
    if (auto app = app_from_bundle_path(*path)) return permitted(std::move(*app));
  }

  auto listed = list_apps();
  if (!listed) return std::unexpected(listed.error());
  const auto& fallback = fallback_apps();
  // Fallback entries go last and thus lose to a listed application with the same key.
  listed->insert(listed->end(), fallback.begin(), fallback.end());
  return match_by_name(trimmed, *listed);
}

}  // namespace cua::apps
