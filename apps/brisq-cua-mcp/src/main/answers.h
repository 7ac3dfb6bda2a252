// What the model reads after a call: an observation with the application's
// other windows named first, and an action's outcome in words that agree with
// its structured flags.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cua/actions.h"
#include "cua/local_session.h"

namespace mcp {

// What an action's outcome is told against: the focused element and the
// application's windows in its last observation.
struct Surroundings {
  std::string focused;       // the focused element's index
  std::string focused_line;  // and its line, without its indent
  std::vector<cua::semantic::WindowName> windows;
  std::string selection = {};  // what is selected in the focused text element, or where its caret is
};

Surroundings surroundings_of(const cua::LocalAppSession& session, const cua::AppInfo& app);

// The observation's text after a line naming the other windows, when there
// are any, and before one saying what the focused text element has selected.
std::string observation_text(const Surroundings& now, const std::string& text);

// "no visible change", or what changed: windows that opened or closed, the
// focus, then the observation's diff.
std::string outcome_text(const Surroundings& before, const Surroundings& after,
                         const cua::actions::Outcome& outcome);

// list_apps as text: one line per application, name, id and what matters
// for using it (running with its pid, a risk other than normal).
std::string apps_table(const std::vector<cua::AppInfo>& apps);

// The fixed paragraphs an observation repeats (the metadata notice, the native
// menu sentence) are shown once per application and again only when they
// change; their reasons stay in the structured content.
class RepeatedNotices {
 public:
  // An observation's text: the notice when it differs from the one this
  // application's last observation showed.
  std::string without_repeats(const std::string& app_key, std::string text,
                              const std::optional<std::string>& notice);
  // An action's answer: never the notice (its reasons change from call to call).
  std::string in_action_answer(const std::string& app_key, std::string text,
                               const std::optional<std::string>& notice);

 private:
  struct Shown {
    std::optional<std::string> notice;
    bool native_menu = false;
  };
  static std::string without_menu_repeat(Shown& shown, std::string text);
  std::map<std::string, Shown, std::less<>> shown_;
};

}  // namespace mcp
