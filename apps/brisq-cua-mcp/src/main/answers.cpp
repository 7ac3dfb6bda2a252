/*
 * Puts session data into sentences: a table of applications, an observation framed by window and
 * selection lines, and an account of what an action changed. surroundings_of condenses the last
 * observation, and outcome_text compares two such results, so one has to be taken before the
 * action and the other after it. RepeatedNotices cuts paragraphs already shown out of a text by
 * whole-line match, with its memory kept per application key.
 */
#include "answers.h"

#include <algorithm>

namespace mcp {
namespace {

using cua::semantic::WindowName;

std::string named(const WindowName& w) { return "\"" + w.title + "\" (" + w.kind + ")"; }

bool listed_in(const std::vector<WindowName>& windows, const WindowName& w) {
  // Only the element is compared, so a window whose title changed between two observations is
  // still the same one, neither opened nor closed.
  return std::ranges::any_of(windows, [&](const WindowName& o) { return o.element == w.element; });
}

// An empty line adds nothing, not even a line feed, so callers can pass optional sentences without
// testing them.
void append_line(std::string& text, const std::string& line) {
  if (line.empty()) return;
  if (!text.empty()) text += '\n';
  text += line;
}

std::string window_sentences(const std::vector<WindowName>& before, const std::vector<WindowName>& after) {
  std::string text;
  for (const auto& w : after) {
    if (listed_in(before, w)) continue;
    append_line(text, "A window opened: " + named(w) +
                          (w.observed ? "; it is now the observed window"
                                      : "; observe it with get_app_state and window \"" + w.title + "\""));
  }
  for (const auto& w : before) {
    if (!listed_in(after, w)) append_line(text, "A window closed: " + named(w));
  }
  return text;
}

// Removes `line` (a whole line of its own) from `text`; false when it is not there.
bool remove_line(std::string& text, std::string_view line) {
  // A match inside a longer line is passed over and the search goes on one character later: for
  // "ab" in "xab\nab" the match at 1 is skipped and the one at 4 taken, which leaves "xab".
  for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
    const bool starts = at == 0 || text[at - 1] == '\n';
    const std::size_t end = at + line.size();
    if (!starts || (end != text.size() && text[end] != '\n')) continue;
    // One line feed goes with the line: the one after it or, for the last line, the one before it.
    // A line that is the whole text has neither.
    if (end != text.size()) {
      text.erase(at, line.size() + 1);
    } else {
      text.erase(at == 0 ? 0 : at - 1, line.size() + (at == 0 ? 0 : 1));
    }
    return true;
  }
  return false;
}

}  // namespace

std::string apps_table(const std::vector<cua::AppInfo>& apps) {
  // Rows keep the order of `apps`; nothing is sorted here, so the heading's "running ones first"
  // rests on the list passed in.
  std::string text = std::to_string(apps.size()) + " applications, running ones first (name, app id, state):";
  for (const auto& app : apps) {
    text += "\n" + app.display_name + " | " + app.id + " | ";
    text += app.pid ? "running, pid " + std::to_string(*app.pid) : std::string("not running");
    if (app.risk != cua::AppRisk::Normal) text += ", risk " + std::string(cua::to_string(app.risk));
  }
  return text;
}

std::string RepeatedNotices::without_repeats(const std::string& app_key, std::string text,
                                             const std::optional<std::string>& notice) {
  Shown& shown = shown_[app_key];
  if (notice) {
    // The notices A, A show A once. A, none, A show it twice, because an observation without a
    // notice clears the record.
    if (shown.notice == notice) {
      remove_line(text, *notice);
    } else {
      shown.notice = notice;
    }
  } else {
    shown.notice.reset();
  }
  return without_menu_repeat(shown, std::move(text));
}

std::string RepeatedNotices::in_action_answer(const std::string& app_key, std::string text,
                                              const std::optional<std::string>& notice) {
  // The stored notice is left as it was, so cutting it here does not count as having shown it to
  // the model.
  if (notice) remove_line(text, *notice);
  return without_menu_repeat(shown_[app_key], std::move(text));
}

std::string RepeatedNotices::without_menu_repeat(Shown& shown, std::string text) {
  const bool native_menu = text.find(cua::semantic::kNativeMenuSentence) != std::string::npos;
  // The flag is tested before it is set, so the first text with the sentence keeps it and later
  // ones lose it. Observations and action answers share the flag.
  if (native_menu && shown.native_menu) remove_line(text, cua::semantic::kNativeMenuSentence);
  if (native_menu) shown.native_menu = true;
  return text;
}

Surroundings surroundings_of(const cua::LocalAppSession& session, const cua::AppInfo& app) {
  const auto last = session.last_observation(app);
  if (!last) return {};
  // The fields are filled by position, so this line depends on their order in Surroundings.
  Surroundings s{{}, {}, last->snapshot->windows, {}};
  const auto& nodes = last->snapshot->nodes;
  if (const auto f = std::ranges::find_if(nodes, &cua::semantic::SemanticNode::focused); f != nodes.end()) {
    const std::string line = cua::semantic::render_node_line(*f);
    s.focused = std::to_string(f->id);
    s.selection = cua::semantic::selection_sentence(*f);
    // For a line of nothing but tabs the search gives npos, and substr would throw; the min turns
    // that into an empty string.
    s.focused_line = line.substr(std::min(line.find_first_not_of('\t'), line.size()));
  }
  return s;
}

std::string observation_text(const Surroundings& now, const std::string& text) {
  std::string others;
  for (const auto& w : now.windows) {
    if (!w.observed) others += (others.empty() ? "" : ", ") + named(w);
  }
  std::string out = others.empty() ? text
                                   : "Other windows: " + others +
                                         " (observe one with get_app_state and its title as window).\n" + text;
  append_line(out, now.selection);
  return out;
}

std::string outcome_text(const Surroundings& before, const Surroundings& after,
                         const cua::actions::Outcome& outcome) {
  if (!outcome.changed) return "no visible change";
  std::string text = window_sentences(before.windows, after.windows);
  if (after.focused != before.focused && !after.focused.empty()) {
    append_line(text, "The focus is now on " + after.focused_line);
  }
  const bool selection_moved = after.selection != before.selection && !after.selection.empty();
  // Fixed before the observation's text goes in, so it covers windows, focus and selection only.
  // The last sentence below is then added when the tree stayed the same and none of these accounts
  // for the change.
  const bool said = !text.empty() || selection_moved;
  append_line(text, outcome.observation.text);
  if (selection_moved) append_line(text, after.selection);
  if (!outcome.tree_changed && !said) append_line(text, "The window's picture or place changed.");
  return text;
}

}  // namespace mcp
