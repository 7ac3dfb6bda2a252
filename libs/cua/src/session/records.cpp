/*
 * Converts application info, observations and permissions to JSON text and back. Writing streams
 * the members in a fixed order through json::Writer. Decoding first splits a record into raw
 * members by a name table, then MemberReader converts them by their index in that table, and `all`
 * ends the run at the first error. The literal indexes in the decoders must therefore match the
 * table order, and the enum name tables must match the enumerators' numeric values. Errors travel
 * upward as plain strings.
 */
#include <array>

#include "cua/session.h"

namespace cua {
namespace {

using json::Raw;
using json::Result;

// The returned std::unexpected converts to a Result of whatever value type the caller declares, so
// functions with different results can share it.
std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// The position is the enumerator's numeric value: to_string indexes by it and read_variant casts
// it back. Reordering either names or enumerators alone would silently change meanings; "elevated"
// at position 1 reads as static_cast<AppRisk>(1).
constexpr std::array<std::string_view, 3> kRiskNames = {"normal", "elevated", "forbidden"};
constexpr std::array<std::string_view, 3> kPermissionNames = {"granted", "denied", "unknown"};

template <class Enum, std::size_t N>
Result<Enum> read_variant(Raw raw, const std::array<std::string_view, N>& names) {
  auto text = json::read_string(raw);
  if (!text) return fail(text.error());
  for (std::size_t i = 0; i < N; ++i) {
    // The match is exact and case-sensitive, so "Normal" is refused where "normal" is accepted.
    if (*text == names[i]) return static_cast<Enum>(i);
  }
  // The names are listed only on failure. For a risk of "high" the message reads: unknown variant
  // `high`, expected one of `normal`, `elevated`, `forbidden`.
  std::string expected;
  for (std::size_t i = 0; i < N; ++i) {
    expected += (i == 0 ? "`" : ", `") + std::string(names[i]) + "`";
  }
  return fail("unknown variant `" + *text + "`, expected one of " + expected);
}

// Reads one member into `out`: required members must be present; absent
// optional members keep their default.
class MemberReader {
 public:
  // Both sequences share one index: members[i] is the raw value for names[i], or empty when the
  // input lacks it. The names are only viewed, so the table must outlive the reader; the constexpr
  // tables in this namespace do.
  MemberReader(std::span<const std::string_view> names, std::vector<std::optional<Raw>> members)
      : names_(names), members_(std::move(members)) {}

  // Only absence is reported as a missing field. A null that is present goes to `read`, which
  // decides whether it is acceptable.
  template <class T, class Read>
  Result<void> required(std::size_t i, T& out, Read read) {
    if (!members_[i]) return fail(json::missing_field(names_[i]));
    return assign(*members_[i], out, read);
  }

  // On absence `out` keeps the value it had, which is the record's own default when the record is
  // freshly constructed. Unlike `optional`, a present null is still handed to `read`.
  template <class T, class Read>
  Result<void> defaulted(std::size_t i, T& out, Read read) {
    if (!members_[i]) return {};
    return assign(*members_[i], out, read);
  }

  // Absent and null mean the same here and leave `out` as it was. The value is read into a local
  // first, so a failed read does not leave an engaged but half-filled optional.
  template <class T, class Read>
  Result<void> optional(std::size_t i, std::optional<T>& out, Read read) {
    if (!members_[i] || json::is_null(*members_[i])) return {};
    T value{};
    if (auto ok = assign(*members_[i], value, read); !ok) return ok;
    out = std::move(value);
    return {};
  }

 private:
  template <class T, class Read>
  static Result<void> assign(Raw raw, T& out, Read read) {
    // `out` is assigned only after a successful read, and the reader's error text passes on
    // unchanged, without the member's name being added.
    auto value = read(raw);
    if (!value) return fail(value.error());
    out = std::move(*value);
    return {};
  }

  std::span<const std::string_view> names_;
  std::vector<std::optional<Raw>> members_;
};

// Runs the member reads in order and stops at the first failure.
template <class... Steps>
Result<void> all(Steps&&... steps) {
  // Starts as success, so an empty list of steps succeeds. The comma fold runs left to right;
  // after a failure the conditional picks the stored result and the remaining steps are not
  // called, so the first bad member in step order supplies the error.
  Result<void> result;
  ((result = result ? steps() : result), ...);
  return result;
}

// decode_app_info refers to these by position, for example 7 for "risk". Inserting a name in the
// middle shifts the later indexes and needs matching changes there.
constexpr std::array<std::string_view, 10> kAppInfoNames = {
    "id", "display_name", "path", "is_running", "last_used_date",
    "use_count", "pid", "risk", "warning", "allow_persistent_approval"};

// decode_app_observation uses these positions as literals, from 0 for "app" to 13 for "png".
constexpr std::array<std::string_view, 14> kObservationNames = {
    "app", "is_frontmost", "text", "controls", "controls_complete", "controls_scope",
    "observation_diagnostic", "observation_token", "indexed_target_projection",
    "screenshot_data_url", "width", "height", "revision", "png"};

constexpr std::array<std::string_view, 5> kPermissionsNames = {
    "accessibility", "screen_recording", "platform", "executor", "ready"};

Result<std::vector<nlohmann::json>> read_controls(Raw raw) {
  auto value = json::read_value(raw);
  if (!value) return fail(value.error());
  if (!value->is_array()) {
    // Worded by read_array like every other member's type error.
    const auto as_array = json::read_array(raw);
    return fail(as_array ? std::string() : as_array.error());
  }
  // Move iterators take the elements out of the parsed array, avoiding deep copies of nested
  // controls; `value` must not be read afterwards.
  return std::vector<nlohmann::json>(std::make_move_iterator(value->begin()), std::make_move_iterator(value->end()));
}

}  // namespace

// The value indexes the table without a range check, so it must be one of the three named states.
std::string_view to_string(AppRisk risk) { return kRiskNames[static_cast<std::size_t>(risk)]; }
std::string_view to_string(PermissionState state) { return kPermissionNames[static_cast<std::size_t>(state)]; }

// Keys are written even for empty optionals, so the set of members does not depend on the data.
// Each key call must be followed by exactly one value.
void write_json(json::Writer& w, const AppInfo& app) {
  w.begin_object();
  w.key("id");
  w.string(app.id);
  w.key("display_name");
  w.string(app.display_name);
  w.key("path");
  w.optional(app.path, [&](const std::string& p) { w.string(p); });
  w.key("is_running");
  w.boolean(app.is_running);
  w.key("last_used_date");
  w.optional(app.last_used_date, [&](std::int64_t d) { w.integer(d); });
  w.key("use_count");
  w.optional(app.use_count, [&](std::uint64_t c) { w.uint(c); });
  w.key("pid");
  w.optional(app.pid, [&](std::int32_t p) { w.integer(p); });
  w.key("risk");
  w.string(to_string(app.risk));
  w.key("warning");
  w.optional(app.warning, [&](const std::string& s) { w.string(s); });
  w.key("allow_persistent_approval");
  w.boolean(app.allow_persistent_approval);
  w.end_object();
}

void write_json(json::Writer& w, const AppObservation& obs) {
  w.begin_object();
  w.key("app");
  write_json(w, obs.app);
  w.key("is_frontmost");
  w.boolean(obs.is_frontmost);
  w.key("text");
  w.string(obs.text);
  w.key("controls");
  w.begin_array();
  for (const auto& control : obs.controls) w.value(control);
  w.end_array();
  w.key("controls_complete");
  w.boolean(obs.controls_complete);
  w.key("controls_scope");
  w.string(obs.controls_scope);
  w.key("observation_diagnostic");
  w.optional(obs.observation_diagnostic, [&](const std::string& s) { w.string(s); });
  w.key("observation_token");
  w.string(obs.observation_token);
  w.key("indexed_target_projection");
  w.value(obs.indexed_target_projection);
  w.key("screenshot_data_url");
  w.string(obs.screenshot_data_url);
  w.key("width");
  w.uint(obs.width);
  w.key("height");
  w.uint(obs.height);
  w.key("revision");
  w.uint(obs.revision);
  w.key("png");
  w.bytes(obs.png);
  w.end_object();
}

// `ready` is written as stored; it is not derived from the two permission states here.
void write_json(json::Writer& w, const Permissions& p) {
  w.begin_object();
  w.key("accessibility");
  w.string(to_string(p.accessibility));
  w.key("screen_recording");
  w.string(to_string(p.screen_recording));
  w.key("platform");
  w.string(p.platform);
  w.key("executor");
  w.string(p.executor);
  w.key("ready");
  w.boolean(p.ready);
  w.end_object();
}

namespace {
// The reserve is only a growth hint: a low guess costs reallocations, not correctness. The type of
// `value` selects the write_json overload.
template <class T>
std::string written(const T& value, std::size_t reserve = 256) {
  std::string out;
  out.reserve(reserve);
  json::Writer w(out);
  write_json(w, value);
  return out;
}
}  // namespace

std::string to_json(const AppInfo& app) { return written(app); }
std::string to_json(const Permissions& p) { return written(p); }

// Four characters fit the longest array entry, "255,", so a 1000-byte png reserves 4000 for
// itself. Text and URL count at their raw length; escaping may need more, in which case the string
// grows.
std::string to_json(const AppObservation& obs) {
  // The png array dominates: at most four characters per byte.
  return written(obs, obs.png.size() * 4 + obs.screenshot_data_url.size() + obs.text.size() + 1024);
}

std::string to_json(const std::vector<AppInfo>& apps) {
  std::string out;
  // Roughly 256 characters per app plus the two brackets, so three apps reserve 770.
  out.reserve(apps.size() * 256 + 2);
  json::Writer w(out);
  w.begin_array();
  for (const auto& app : apps) write_json(w, app);
  w.end_array();
  return out;
}

// Builds the same members as write_json, but as a value tree; a member added to one must be added
// to the other.
nlohmann::json to_value(const AppInfo& app) {
  // A default-constructed nlohmann::json is null, so an empty optional stays visible as a null
  // member instead of vanishing.
  const auto or_null = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
  nlohmann::json v = nlohmann::json::object();
  v["id"] = app.id;
  v["display_name"] = app.display_name;
  v["path"] = or_null(app.path);
  v["is_running"] = app.is_running;
  v["last_used_date"] = or_null(app.last_used_date);
  v["use_count"] = or_null(app.use_count);
  v["pid"] = or_null(app.pid);
  v["risk"] = std::string(to_string(app.risk));
  v["warning"] = or_null(app.warning);
  v["allow_persistent_approval"] = app.allow_persistent_approval;
  return v;
}

json::Result<AppInfo> decode_app_info(std::string_view text) {
  auto members = json::read_record(text, kAppInfoNames, "struct AppInfo");
  if (!members) return fail(members.error());
  MemberReader m(kAppInfoNames, std::move(*members));
  AppInfo app;
  // Binds the enum type and its name table, leaving the one-argument form that MemberReader calls.
  const auto risk = [](Raw raw) { return read_variant<AppRisk, 3>(raw, kRiskNames); };
  auto ok = all([&] { return m.required(0, app.id, json::read_string); },
                [&] { return m.required(1, app.display_name, json::read_string); },
                [&] { return m.optional(2, app.path, json::read_string); },
                [&] { return m.required(3, app.is_running, json::read_bool); },
                [&] { return m.optional(4, app.last_used_date, json::read_i64); },
                [&] { return m.optional(5, app.use_count, json::read_u64); },
                [&] { return m.optional(6, app.pid, json::read_i32); },
                [&] { return m.required(7, app.risk, risk); },
                [&] { return m.optional(8, app.warning, json::read_string); },
                [&] { return m.required(9, app.allow_persistent_approval, json::read_bool); });
  if (!ok) return fail(ok.error());
  return app;
}

// All or nothing: one bad element fails the whole list, and its error carries no element position.
// An empty array gives an empty list.
json::Result<std::vector<AppInfo>> decode_app_list(std::string_view text) {
  auto elements = json::read_array(text);
  if (!elements) return fail(elements.error());
  std::vector<AppInfo> apps;
  apps.reserve(elements->size());
  for (const Raw element : *elements) {
    auto app = decode_app_info(element);
    if (!app) return fail(app.error());
    apps.push_back(std::move(*app));
  }
  return apps;
}

// Seven members are required: app, text, screenshot_data_url, width, height, revision and png. The
// rest may be missing and keep their defaults. The nested app goes through decode_app_info, so its
// errors surface here unchanged. Width and height are not compared with the png bytes.
json::Result<AppObservation> decode_app_observation(std::string_view text) {
  auto members = json::read_record(text, kObservationNames, "struct AppObservation");
  if (!members) return fail(members.error());
  MemberReader m(kObservationNames, std::move(*members));
  AppObservation obs;
  auto ok = all([&] { return m.required(0, obs.app, decode_app_info); },
                [&] { return m.defaulted(1, obs.is_frontmost, json::read_bool); },
                [&] { return m.required(2, obs.text, json::read_string); },
                [&] { return m.defaulted(3, obs.controls, read_controls); },
                [&] { return m.defaulted(4, obs.controls_complete, json::read_bool); },
                [&] { return m.defaulted(5, obs.controls_scope, json::read_string); },
                [&] { return m.optional(6, obs.observation_diagnostic, json::read_string); },
                [&] { return m.defaulted(7, obs.observation_token, json::read_string); },
                [&] { return m.defaulted(8, obs.indexed_target_projection, json::read_value); },
                [&] { return m.required(9, obs.screenshot_data_url, json::read_string); },
                [&] { return m.required(10, obs.width, json::read_u32); },
                [&] { return m.required(11, obs.height, json::read_u32); },
                [&] { return m.required(12, obs.revision, json::read_u64); },
                [&] { return m.required(13, obs.png, json::read_bytes); });
  if (!ok) return fail(ok.error());
  return obs;
}

// All five members are required, and `ready` is accepted as given, without being compared with the
// two states.
json::Result<Permissions> decode_permissions(std::string_view text) {
  auto members = json::read_record(text, kPermissionsNames, "struct Permissions");
  if (!members) return fail(members.error());
  MemberReader m(kPermissionsNames, std::move(*members));
  Permissions p;
  const auto state = [](Raw raw) { return read_variant<PermissionState, 3>(raw, kPermissionNames); };
  auto ok = all([&] { return m.required(0, p.accessibility, state); },
                [&] { return m.required(1, p.screen_recording, state); },
                [&] { return m.required(2, p.platform, json::read_string); },
                [&] { return m.required(3, p.executor, json::read_string); },
                [&] { return m.required(4, p.ready, json::read_bool); });
  if (!ok) return fail(ok.error());
  return p;
}

}  // namespace cua
