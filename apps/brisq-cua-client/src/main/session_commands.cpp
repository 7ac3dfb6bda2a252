// Commands that work through a session: the session is opened first, then the
// command is examined, so a misspelled command still needs a reachable service.
#include <cstdio>
#include <string>
#include <vector>

#include "client.h"
#include "output.h"
#include "cua/preferred_session.h"
#include "cua/time.h"

namespace client {
namespace {

constexpr std::string_view kDataUrlPrefix = "data:image/png;base64,";

// Session failures exit with 1; a missing operand or an unknown command exits with 2.
int print_error(const cua::SessionError& error) { return print_failure(error.display(), 1); }

// Reports sizes instead of contents, so neither the observed text nor the image ends up in the
// output.
nlohmann::json observation_summary(const cua::AppObservation& obs, std::uint64_t elapsed_ms) {
  const auto& url = obs.screenshot_data_url;
  nlohmann::json summary = nlohmann::json::object();
  summary["app_id"] = obs.app.id;
  summary["elapsed_ms"] = elapsed_ms;
  summary["has_data_url"] = url.starts_with(kDataUrlPrefix);
  summary["height"] = obs.height;
  summary["png_bytes"] = obs.png.size();
  summary["revision"] = obs.revision;
  summary["semantic_text_bytes"] = obs.text.size();
  summary["width"] = obs.width;
  return summary;
}

// Resolves the application once and observes it once or twice. The summaries are printed as one
// array after the last round, even for a single observation, so an error in the second round of
// observe-twice prints only the error and not the first summary.
int observe(cua::PreferredAppSession& session, std::string_view command,
            const std::optional<std::string>& identifier) {
  if (!identifier) return print_failure("observe requires an application bundle identifier", 2);
  const auto app = session.resolve(*identifier);
  if (!app) return print_error(app.error());
  const int rounds = command == "observe-twice" ? 2 : 1;
  nlohmann::json summaries = nlohmann::json::array();
  for (int i = 0; i < rounds; ++i) {
    const cua::Instant start = cua::MonotonicClock::now();
    const auto obs = session.get_app_state(*app, false);
    if (!obs) return print_error(obs.error());
    // Leaves in the first round with the text as it is, not wrapped in JSON.
    if (command == "observe-text") return print_result(obs->text);
    summaries.push_back(observation_summary(*obs, cua::elapsed_ms(start)));
  }
  return print_result(cua::json::dump(summaries));
}

int print_permissions(const cua::SessionResult<cua::Permissions>& permissions) {
  if (!permissions) return print_error(permissions.error());
  return print_result(cua::to_json(*permissions));
}

}  // namespace

// Connecting comes first, so an unreachable service gives exit code 1 even for a misspelled
// command; the unknown command message appears only once a session is open.
int run_session_command(std::string_view command, const std::optional<std::string>& operand) {
  auto session = cua::PreferredAppSession::connect(kMaxImageLong);
  if (!session) return print_error(session.error());
  if (command == "ping") {
    // Makes no further call: a session that opened is the whole test. The protocol number is this
    // client's own constant, spliced in between the raw string and the closing brace.
    return print_result(R"({"ok":true,"protocol":)" + std::to_string(kProtocol) + "}");
  }
  if (command == "list-apps") {
    const auto apps = session->list_apps();
    if (!apps) return print_error(apps.error());
    return print_result(cua::to_json(*apps));
  }
  if (command == "permissions") return print_permissions(session->permissions());
  if (command == "request-permissions") return print_permissions(session->request_permissions());
  // These three share one handler, which tells them apart by the command word, so a new variant
  // has to be added in both places.
  if (command == "observe" || command == "observe-twice" || command == "observe-text") {
    return observe(*session, command, operand);
  }
  return print_failure("unknown command: " + std::string(command), 2);
}

}  // namespace client
