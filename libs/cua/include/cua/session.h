// The session operations and the records that cross every boundary: between
// the library and the client, over IPC, and on the client's standard output.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cua/errors.h"
#include "cua/json.h"

namespace cua {

enum class AppRisk : std::uint8_t { Normal, Elevated, Forbidden };
enum class PermissionState : std::uint8_t { Granted, Denied, Unknown };

std::string_view to_string(AppRisk risk);
std::string_view to_string(PermissionState state);

struct AppInfo {
  std::string id;
  std::string display_name;
  std::optional<std::string> path;
  bool is_running = false;
  std::optional<std::int64_t> last_used_date;  // seconds since 2001-01-01 UTC
  std::optional<std::uint64_t> use_count;
  std::optional<std::int32_t> pid;
  AppRisk risk = AppRisk::Normal;
  std::optional<std::string> warning;
  bool allow_persistent_approval = false;

  friend bool operator==(const AppInfo&, const AppInfo&) = default;
};

struct AppObservation {
  AppInfo app;
  bool is_frontmost = false;
  std::string text;
  std::vector<nlohmann::json> controls;
  bool controls_complete = false;
  std::string controls_scope;
  std::optional<std::string> observation_diagnostic;
  std::string observation_token;
  nlohmann::json indexed_target_projection;  // null means none
  std::string screenshot_data_url;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t revision = 0;
  std::vector<std::uint8_t> png;

  friend bool operator==(const AppObservation&, const AppObservation&) = default;
};

struct Permissions {
  PermissionState accessibility = PermissionState::Denied;
  PermissionState screen_recording = PermissionState::Denied;
  std::string platform;
  std::string executor;
  bool ready = false;

  friend bool operator==(const Permissions&, const Permissions&) = default;
};

// Written forms: compact, fields in declaration order, absent optionals as null.
void write_json(json::Writer& w, const AppInfo& app);
void write_json(json::Writer& w, const AppObservation& obs);
void write_json(json::Writer& w, const Permissions& p);
std::string to_json(const AppInfo& app);
std::string to_json(const std::vector<AppInfo>& apps);
std::string to_json(const AppObservation& obs);
std::string to_json(const Permissions& p);
// Generic value of an AppInfo (all ten members; keys ascending when written).
nlohmann::json to_value(const AppInfo& app);

// Reading: unknown keys ignored, defaults for optional observation fields.
json::Result<AppInfo> decode_app_info(std::string_view text);
json::Result<std::vector<AppInfo>> decode_app_list(std::string_view text);
json::Result<AppObservation> decode_app_observation(std::string_view text);
json::Result<Permissions> decode_permissions(std::string_view text);

// What every session offers. One call at a time.
class AppSessionApi {
 public:
  virtual ~AppSessionApi() = default;
  virtual SessionResult<std::vector<AppInfo>> list_apps() = 0;
  virtual SessionResult<AppInfo> resolve(std::string_view identifier) = 0;
  virtual SessionResult<AppObservation> get_app_state(const AppInfo& app, bool disable_diff) = 0;
};

}  // namespace cua
