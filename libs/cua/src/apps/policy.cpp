// The risk policy: host applications are forbidden, applications that can run
// commands are elevated, everything else is normal.
#include <unistd.h>

#include <algorithm>
#include <array>

#include "apps/bundle_paths.h"
#include "cua/apps.h"
#include "cua/platform/backend.h"
#include "cua/utf8.h"

namespace cua::apps {
namespace {

// Compared after ASCII lowercasing, whole.
constexpr std::array<std::string_view, 4> kHostDisplayNames = {"brisq", "vantor", "tavelin",
                                                               "brisq-desktop"};
// Keep entries in lower case: classify lowers the identifier before comparing, so an entry with a
// capital letter could not match.
constexpr std::array<std::string_view, 3> kHostIdentifiers = {"com.kelmor.vantor", "com.brisq.desktop",
                                                              "com.kelmor.tavelin"};
// Matched whole as well: "com.apple.Terminal" lowers to the first entry and counts as
// command-capable, but a longer identifier that merely begins with it is not caught by this list.
constexpr std::array<std::string_view, 4> kCommandIdentifiers = {
    "com.apple.terminal", "dev.warp.warp-stable", "com.googlecode.iterm2", "com.apple.scripteditor2"};
// Display-name fragments: the first after ASCII lowercasing, the second as is.
constexpr std::array<std::string_view, 1> kCommandNameFragmentsLowered = {"terminal"};
constexpr std::array<std::string_view, 1> kCommandNameFragmentsExact = {"\xE7\xBB\x88\xE7\xAB\xAF"};  // 终端

// The enumerator values index kOutcomes, so a new outcome needs a row at the same position there.
enum class Outcome { Normal, Elevated, Forbidden };

struct OutcomeFields {
  AppRisk risk;
  std::optional<std::string_view> warning;
  bool allow_persistent_approval;
};

// Rows follow the order of Outcome. Outcome::Elevated is 1 and so picks the second row: a warning
// is attached and approval cannot be made persistent.
constexpr std::array<OutcomeFields, 3> kOutcomes = {{
    {AppRisk::Normal, std::nullopt, true},
    {AppRisk::Elevated, kCommandWarning, false},
    {AppRisk::Forbidden, kHostWarning, false},
}};

template <std::size_t N>
bool is_one_of(std::string_view value, const std::array<std::string_view, N>& list) {
  return std::ranges::find(list, value) != list.end();
}

// Fragments must not be empty, because find returns 0 for an empty fragment and every name would
// then match.
template <std::size_t N>
bool contains_any(std::string_view value, const std::array<std::string_view, N>& fragments) {
  return std::ranges::any_of(fragments, [&](std::string_view f) { return value.find(f) != std::string_view::npos; });
}

// The host tests run first, so an application that is both a host and command-capable comes out
// Forbidden. The pid test catches the current process whatever it is called. A display name such
// as "My Terminal" lowers to "my terminal", contains "terminal" and gives Elevated even when its
// identifier is unknown.
Outcome classify(std::string_view id, std::string_view display_name, std::optional<std::int32_t> pid) {
  const std::string lower_id = detail::ascii_lower(id);
  const std::string lower_name = detail::ascii_lower(display_name);
  const bool host = (pid && *pid == ::getpid()) || is_one_of(lower_name, kHostDisplayNames) ||
                    is_one_of(lower_id, kHostIdentifiers);
  if (host) return Outcome::Forbidden;
  const bool command_capable = is_one_of(lower_id, kCommandIdentifiers) ||
                               contains_any(lower_name, kCommandNameFragmentsLowered) ||
                               contains_any(display_name, kCommandNameFragmentsExact);
  return command_capable ? Outcome::Elevated : Outcome::Normal;
}

}  // namespace

AppInfo make_app_info(std::string id, std::string display_name, std::optional<std::string> path,
                      bool is_running, std::optional<std::int32_t> pid) {
  // Classification has to come before the moves below, which empty id and display_name.
  const auto& outcome = kOutcomes[static_cast<std::size_t>(classify(id, display_name, pid))];
  AppInfo app;
  app.id = std::move(id);
  app.display_name = std::move(display_name);
  app.path = std::move(path);
  app.is_running = is_running;
  app.pid = pid;
  app.risk = outcome.risk;
  if (outcome.warning) app.warning = std::string(*outcome.warning);
  app.allow_persistent_approval = outcome.allow_persistent_approval;
  return app;
}

// A blank identifier counts as a missing one. Trimming serves that test alone; the value is
// returned with its white space intact.
std::optional<std::string> bundle_identifier_at(std::string_view bundle_path) {
  auto bundle = platform::backend()->bundles().open_bundle(bundle_path);
  if (!bundle || !bundle->identifier) return std::nullopt;
  if (trim_white_space(*bundle->identifier).empty()) return std::nullopt;
  return std::move(bundle->identifier);
}

// Gives the reason for refusing, or nothing when use is permitted. The checks are cumulative:
// being named in only does not lift the Forbidden or Elevated checks, and naming a Forbidden
// application in allow_elevated has no effect.
std::optional<std::string> refusal_under(const UsePolicy& policy, const AppInfo& app) {
  // Exact and case-sensitive, unlike the comparisons in classify: the user's entry must equal the
  // identifier or the display name as reported.
  auto named = [&](const std::vector<std::string>& names) {
    return std::ranges::any_of(names, [&](const std::string& n) { return n == app.id || n == app.display_name; });
  };
  if (!policy.only.empty() && !named(policy.only)) {
    return app.display_name + " is not among the applications this server was started for (--only)";
  }
  if (app.risk == AppRisk::Forbidden) return AppError::not_allowed(app.display_name).display();
  if (app.risk == AppRisk::Elevated && !named(policy.allow_elevated)) {
    return app.display_name + " is an elevated-risk application; the user must start the server with --allow-elevated " +
           app.id + " to let it be used";
  }
  return std::nullopt;
}

}  // namespace cua::apps
