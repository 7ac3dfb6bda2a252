// A well-behaved helper with a fixed desktop: two applications, one refused
// identifier, observations with a tiny image, and an application whose
// second observation fails. Served by the library's own server code. Started
// as cua-fixture-service-empty, it lists no applications.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cua/ipc.h"

namespace {

using cua::AppInfo;
using cua::SessionResult;

AppInfo editor() {
  return AppInfo{"org.example.editor", "Editor \"Pro\"", "/Applications/Editor.app", true, -5, 12, 4242,
                 cua::AppRisk::Normal, std::nullopt, true};
}

// Both functions build a fresh value on every call, so list_apps, resolve and get_app_state agree
// on an application without sharing an object. The id set here also steers get_app_state, which
// compares against flaky().id.
AppInfo flaky() {
  return AppInfo{"org.example.flaky", "Flaky", std::nullopt, false, std::nullopt, std::nullopt,
                 std::nullopt, cua::AppRisk::Elevated, "handle with care", false};
}

class FixtureBackend : public cua::ipc::ServiceBackend {
 public:
  explicit FixtureBackend(bool empty) : empty_(empty) {}

  SessionResult<std::vector<AppInfo>> list_apps() override {
    if (empty_) return std::vector<AppInfo>{};
    return std::vector{editor(), flaky()};
  }

  // Matches the whole identifier exactly and ignores empty_, so both applications still resolve
  // when the list is empty.
  SessionResult<AppInfo> resolve(std::string_view identifier) override {
    if (identifier == editor().id) return editor();
    if (identifier == flaky().id) return flaky();
    return std::unexpected(cua::SessionError::app(cua::AppError::not_allowed(std::string(identifier))));
  }

  SessionResult<cua::AppObservation> get_app_state(const AppInfo& app, bool) override {
    // One counter serves both applications and rises before the check. Two observations of flaky
    // give a result and then a failure; one of the editor followed by one of flaky also fails,
    // because the count is then 2.
    ++observations_;
    if (app.id == flaky().id && observations_ > 1) {
      return std::unexpected(cua::SessionError::capture("the window went away"));
    }
    cua::AppObservation obs;
    obs.app = app;
    obs.text = "window " + app.display_name + "\nbutton [1] OK";
    // The flaky application's image URL lacks the comma of a PNG data URL.
    obs.screenshot_data_url = app.id == flaky().id ? "data:image/png;base64" : "data:image/png;base64,AQID";
    obs.width = 640;
    obs.height = 480;
    // The largest 64-bit unsigned value. A reader that passes it through a double rounds it to
    // 18446744073709551616, so only true integer handling returns it unchanged.
    obs.revision = 18446744073709551615ULL;
    obs.png = {1, 2, 3};
    return obs;
  }

  SessionResult<cua::Permissions> permissions() override {
    return cua::Permissions{cua::PermissionState::Granted, cua::PermissionState::Unknown, "mac",
                            "current_process", false};
  }

  SessionResult<cua::Permissions> request_permissions() override {
    return cua::Permissions{cua::PermissionState::Granted, cua::PermissionState::Granted, "mac",
                            "current_process", true};
  }

 private:
  bool empty_;
  int observations_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const char* secret_hex = std::getenv(cua::ipc::kSecretVariable);
  // getenv returns null for an unset variable, so an empty string takes its place.
  const auto secret = cua::ipc::parse_secret(secret_hex != nullptr ? secret_hex : "");
  // Must come before argv[2], the socket path, is read. Exit code 2 means bad arguments or secret,
  // 1 a failed accept or serve.
  if (argc < 3 || !secret) return 2;
  auto connection = cua::ipc::accept_one_client(argv[2], std::chrono::seconds(30));
  if (!connection) return 1;
  // Only the last path component counts, so the directory the program is started from does not
  // matter.
  FixtureBackend backend{std::filesystem::path(argv[0]).filename() == "cua-fixture-service-empty"};
  return cua::ipc::serve_ipc_connection(std::move(*connection), *secret, backend) ? 0 : 1;
}
