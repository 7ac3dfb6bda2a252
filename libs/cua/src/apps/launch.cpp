// Making the approved application run (in the background, through the launch
// tool), reopening it, and the frontmost test.
#include <thread>

#include "support/tool_run.h"
#include "cua/apps.h"
#include "cua/ipc.h"
#include "cua/platform/backend.h"
#include "cua/time.h"
#include "cua/utf8.h"

namespace cua::apps {
namespace {

// The launch tool returns once it has asked for the launch; a hung one must not hold the caller.
constexpr std::chrono::seconds kOpenToolLimit{20};

namespace p = cua::platform;

// Tells the open tool to look the application up by bundle identifier instead of by path.
constexpr std::string_view kBundleIdFlag = "-b";

// The first running record of the approved application itself.
std::optional<AppInfo> find_running_instance(const AppInfo& approved, const std::string& approved_key) {
  // Several bundles can share one identifier, so the id narrows the search and app_key decides. A
  // copy in another folder has another key and is not taken for the approved application.
  auto running = running_apps_with_bundle_id(approved.id);
  if (!running) return std::nullopt;
  for (auto& app : *running) {
    if (app.pid && app_key(app) == approved_key) return std::move(app);
  }
  return std::nullopt;
}

// Checks the risk of the running record that was found, separately from the approved record that
// the caller passed in.
AppResult<AppInfo> permitted(AppInfo app) {
  if (app.risk == AppRisk::Forbidden) return std::unexpected(AppError::not_allowed(app.display_name));
  return app;
}

// Runs the launch tool; `what` names the failure ("open PATH", "reopen ID").
AppResult<void> run_open(const std::vector<std::string>& args, const std::string& what) {
  // Two failures are kept apart: the tool could not be run, which gives the system error, or it
  // ran and reported failure, which gives its trimmed error output. Success means the request was
  // made, not that the application is up.
  const auto run = support::run_tool(p::backend()->system().tool(p::SystemTool::Open), args, kOpenToolLimit);
  if (!run) return std::unexpected(AppError::launch(what + ": " + ipc::system_error_text(run.error())));
  if (!run->succeeded) {
    return std::unexpected(AppError::launch(what + ": " + std::string(trim_white_space(utf8_lossy(run->standard_error)))));
  }
  return {};
}

// Polls until the approved application shows up with a pid. The time is checked before each
// lookup, and the first lookup happens without a pause.
AppResult<AppInfo> wait_for_instance(const AppInfo& approved, const std::string& approved_key,
                                     std::chrono::seconds wait, const Pause& pause) {
  const Instant start = MonotonicClock::now();
  // The limit counts whole seconds: with 4, the wait ends once more than 3 have passed.
  const auto whole_seconds_limit = wait - std::chrono::seconds(1);
  for (;;) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(MonotonicClock::now() - start);
    // Elapsed time is cut to whole seconds. With a wait of 4 the limit is 3: 3.9 seconds count as
    // 3 and go on, 4.0 ends the wait. With a wait of 0 the limit is -1, so it fails before any
    // lookup.
    if (elapsed > whole_seconds_limit) {
      return std::unexpected(AppError::launch(approved.display_name +
                                              " did not expose a running application within " +
                                              std::to_string(wait.count()) + " seconds"));
    }
    if (auto found = find_running_instance(approved, approved_key)) return std::move(*found);
    // An empty pause means a plain sleep. A given one does the waiting itself and cancels the
    // launch by returning false.
    if (!pause) {
      std::this_thread::sleep_for(kLaunchPoll);
    } else if (!pause(kLaunchPoll)) {
      return std::unexpected(AppError::launch("the launch of " + approved.display_name + " was cancelled"));
    }
  }
}

}  // namespace

// Returns the approved application if it already runs; otherwise checks its bundle again, launches
// it and waits for it. The key is taken once at the start, so every later comparison is against
// the same identity.
AppResult<AppInfo> ensure_app_running(const AppInfo& approved, std::chrono::seconds wait,
                                      const Pause& pause) {
  if (approved.risk == AppRisk::Forbidden) return std::unexpected(AppError::not_allowed(approved.display_name));
  const std::string approved_key = app_key(approved);
  if (auto found = find_running_instance(approved, approved_key)) return permitted(std::move(*found));

  // A path that is not absolute could be taken for an option of the launch tool.
  if (!approved.path || !approved.path->starts_with('/')) {
    return std::unexpected(AppError::launch(approved.display_name + " has no launchable bundle path"));
  }
  // The bundle on disk may have been replaced since approval, so the record is built afresh and
  // its key compared before launching. A bundle at the same path with another identifier gives
  // another key and is refused.
  const auto rebuilt = app_from_bundle_path(*approved.path);
  if (!rebuilt) {
    return std::unexpected(
        AppError::launch("approved application bundle is no longer valid; resolve and authorize again"));
  }
  if (app_key(*rebuilt) != approved_key) {
    return std::unexpected(
        AppError::launch("approved application identity changed; resolve and authorize again"));
  }
  if (auto ran = run_open({std::string(kBackgroundFlag), *approved.path}, "open " + *approved.path); !ran) {
    return std::unexpected(ran.error());
  }
  auto found = wait_for_instance(approved, approved_key, wait, pause);
  if (!found) return found;
  return permitted(std::move(*found));
}

// Makes sure the application runs, then sends it a second open request. The record returned is the
// one found before that request. Unless activate is set, the request carries the background flag.
AppResult<AppInfo> reopen_app(const AppInfo& approved, bool activate) {
  auto running = ensure_app_running(approved);
  if (!running) return running;
  std::vector<std::string> args;
  if (!activate) args.emplace_back(kBackgroundFlag);
  if (!running->path) {
    // A running record without a bundle identifier has its path or "pid:123" as id, and neither
    // can be given to the identifier flag. The leading slash rules out the first, the missing dot
    // the second.
    if (running->id.find('.') == std::string::npos || running->id.starts_with('/')) {
      return std::unexpected(
          AppError::launch(running->display_name + " has no bundle identifier or launchable path"));
    }
    args.emplace_back(kBundleIdFlag);
    args.push_back(running->id);
  } else {
    if (!running->path->starts_with('/')) {
      return std::unexpected(AppError::launch(running->display_name + " has no absolute launchable path"));
    }
    args.push_back(*running->path);
  }
  if (auto ran = run_open(args, "reopen " + running->id); !ran) return std::unexpected(ran.error());
  return running;
}

// Compares process ids, so a record from before a relaunch does not match the new process. A
// record that is not running is never frontmost.
bool app_is_frontmost(const AppInfo& app) {
  if (!app.pid) return false;
  const auto front = p::backend()->workspace().frontmost_application_pid();
  return front && *front == *app.pid;
}

}  // namespace cua::apps
