/*
 * Answers questions about applications, bundles and tool locations from the simulated scene.
 * Application queries get the scene through d_, and a missing scene gives an empty list or
 * nullopt, not an error. Running and frontmost applications are judged at the current time, while
 * path lookups consider applications whether or not they run, provided their bundle is a folder on
 * disk. Process probing asks the operating system itself.
 */
#include <signal.h>

#include <cerrno>
#include <filesystem>

#include "bundles.h"
#include "processes.h"
#include "facilities.h"

namespace sim {
namespace {

std::string lower(std::string_view s) {
  std::string o(s);
  // The cast matters because std::tolower is undefined for negative char values, which UTF-8 bytes
  // can be.
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// Requires a pid. An empty bundle or identifier is left unset, so it can't be mistaken for a real
// value.
p::RunningApplication running_record(StateStore& store, const Application& a) {
  p::RunningApplication r;
  r.pid = *a.pid;
  r.terminated = a.terminated;
  r.activation_policy = a.activation_policy;
  r.localized_name = a.name;
  if (!a.bundle.empty()) r.bundle_url_path = store.resolve(a.bundle);
  if (!a.bundle_id.empty()) r.bundle_identifier = a.bundle_id;
  return r;
}

}  // namespace

std::vector<p::RunningApplication> SimWorkspace::running_applications() {
  std::vector<p::RunningApplication> out;
  const auto scene = d_.scene();
  if (!scene) return out;
  const auto now = unix_now_ms();
  for (const auto& a : scene->applications) {
    if (app_is_up(a, now)) out.push_back(running_record(d_.store(), a));
  }
  return out;
}

std::vector<p::RunningApplication> SimWorkspace::running_applications_with_bundle_identifier(
    std::string_view bundle_identifier) {
  auto all = running_applications();
  std::erase_if(all, [&](const p::RunningApplication& r) {
    // This match is case-sensitive, unlike the path lookups below. An application without an
    // identifier holds nullopt and so never matches, not even an empty query.
    return r.bundle_identifier != std::optional<std::string>(std::string(bundle_identifier));
  });
  return all;
}

std::optional<std::int32_t> SimWorkspace::frontmost_application_pid() {
  const auto scene = d_.scene();
  if (!scene) return std::nullopt;
  const Application* a = frontmost_app(*scene, unix_now_ms());
  if (a == nullptr) return std::nullopt;
  return a->pid;
}

std::vector<std::string> SimWorkspace::application_paths_for_bundle_identifier(
    std::string_view bundle_identifier) {
  std::vector<std::string> out;
  const auto scene = d_.scene();
  if (!scene || bundle_identifier.empty()) return out;
  for (const auto& a : scene->applications) {
    if (a.bundle.empty() || lower(a.bundle_id) != lower(bundle_identifier)) continue;
    const std::string path = d_.store().resolve(a.bundle);
    std::error_code ec;
    // The error_code overload makes an unreadable or missing path count as no directory instead of
    // throwing.
    if (std::filesystem::is_directory(path, ec)) out.push_back(path);
  }
  return out;
}

std::optional<std::string> SimWorkspace::full_path_for_application(std::string_view name) {
  const auto scene = d_.scene();
  if (!scene) return std::nullopt;
  // "Demo.app" and "demo" both become "demo", which is compared with the bundle folder's name
  // without its extension, not with the application's name in the scene.
  std::string wanted = lower(name);
  if (wanted.ends_with(".app")) wanted.resize(wanted.size() - 4);
  for (const auto& a : scene->applications) {
    if (a.bundle.empty()) continue;
    const std::string path = d_.store().resolve(a.bundle);
    if (lower(std::filesystem::path(path).stem().string()) != wanted) continue;
    std::error_code ec;
    // A name match whose folder is missing doesn't end the search; a later application with the
    // same folder name can still be returned.
    if (std::filesystem::is_directory(path, ec)) return path;
  }
  return std::nullopt;
}

// Signal 0 delivers nothing and only checks the target, so the result is 0, ESRCH for no such
// process, or EPERM for one that may not be signalled.
int SimWorkspace::probe_process(std::int32_t pid) { return ::kill(pid, 0) == 0 ? 0 : errno; }

std::optional<p::BundleInfo> SimBundles::open_bundle(std::string_view path) {
  return read_bundle(std::string(path));
}

std::string SimPaths::folder(p::SystemFolder which) { return d_.store().folder(which); }

std::string SimPaths::tool(p::SystemTool which) {
  switch (which) {
    case p::SystemTool::Open:
      return bin_dir() + "/brisq-cua-sim-open";
    case p::SystemTool::Mdls:
      return bin_dir() + "/brisq-cua-sim-mdls";
    case p::SystemTool::Screencapture:
      return bin_dir() + "/brisq-cua-sim-screencapture";
  }
  return {};
}

}  // namespace sim
