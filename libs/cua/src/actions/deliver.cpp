// Each action's way to the application: the accessibility layer where it can
// do the thing itself, posted input otherwise.
#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <thread>

#include "actions/paths.h"
#include "actions/targets.h"
#include "cua/apps.h"
#include "cua/platform/backend.h"
#include "cua/semantic.h"

namespace cua::actions {

namespace p = platform;
using detail::Observed;
using detail::refuse;
using semantic::SemanticNode;

namespace {

// Roles that typing and plain clicks treat as text entries: TypeText sets the selection of a
// focused one directly, and press() gives one the focus when it offers no AXPress.
constexpr std::array<std::string_view, 3> kTextRoles = {"AXTextArea", "AXTextField", "AXSearchField"};

struct ScrollActionRow {
  Direction direction;
  std::array<std::string_view, 2> actions;  // by page first
};
// Needs a row for every Direction, because scroll_by_accessibility dereferences the lookup without
// testing for the end. The order inside a row is the order of preference.
constexpr std::array<ScrollActionRow, 4> kScrollActions{{
    {Direction::Up, {"AXScrollUpByPage", "AXScrollUp"}},
    {Direction::Down, {"AXScrollDownByPage", "AXScrollDown"}},
    {Direction::Left, {"AXScrollLeftByPage", "AXScrollLeft"}},
    {Direction::Right, {"AXScrollRightByPage", "AXScrollRight"}},
}};

// How long an application that left after an action is given to end, and how often it is asked.
constexpr std::chrono::milliseconds kDepartureWait{500};
constexpr std::chrono::milliseconds kDeparturePoll{20};

// A scroll bar moves a tenth of its range for one page: bars tell their range, not their page.
constexpr double kBarStepsPerRange = 10;

// Looks in the action list captured with the observation, not in the live element, so a yes can
// still be answered with "unsupported" when the action is performed; judge() turns that into
// NotOffered.
bool offers(const SemanticNode& node, std::string_view action) {
  return std::ranges::find(node.actions, action) != node.actions.end();
}

bool is_text_entry(const SemanticNode& node) { return std::ranges::find(kTextRoles, node.role) != kTextRoles.end(); }

// A stepper takes typed digits in place of its value (a browser's date
// segment); selecting all there would select the page.
bool is_stepper(const SemanticNode& node) { return node.role == "AXIncrementor"; }

// What a user can type a value into when the accessibility layer does not set it.
bool takes_typed_value(const SemanticNode& node) { return is_text_entry(node) || is_stepper(node); }

// For posted input that did not go out. Actions turned down before anything is sent use refuse()
// instead.
std::unexpected<SessionError> input_failed(std::string what) {
  return std::unexpected(SessionError::input(InputError{InputError::Kind::Failed, std::move(what)}));
}

// Puts the user's pointer back where it was when posted input moved it.
class PointerRestore {
 public:
  // Construct it after the target point is known and just before posting, so that it saves the
  // place the pointer had before the input. As a local it runs its destructor on the failure
  // return as well.
  explicit PointerRestore(p::EventPoster& input) : input_(input), saved_(input.pointer_location()) {}
  ~PointerRestore() {
    // Without a saved location there is nothing to go back to, and a pointer that has not moved is
    // not warped.
    if (saved_ && input_.pointer_location() != saved_) input_.warp_pointer(*saved_);
  }
  PointerRestore(const PointerRestore&) = delete;
  PointerRestore& operator=(const PointerRestore&) = delete;

 private:
  p::EventPoster& input_;
  std::optional<p::Point> saved_;
};

// An accessibility call's answer: done, not offered (try input), or a failure to report.
enum class AxOutcome { Done, NotOffered };

// Sorts an error by what the caller may do next. NotOffered means the request had no effect and
// another way may be tried; an error ends the action, so that input is not posted on top of a
// request whose fate is unknown.
SessionResult<AxOutcome> judge(p::AXError error, const AppInfo& app, std::uint32_t index) {
  switch (error) {
    case p::ax::kSuccess: return AxOutcome::Done;
    case p::ax::kActionUnsupported:
    case p::ax::kAttributeUnsupported:
    case p::ax::kNotImplemented:
    // An illegal argument counts as "not offered" too: the element does not take this value or
    // action in this form, though posted input may still work.
    case p::ax::kIllegalArgument: return AxOutcome::NotOffered;
    case p::ax::kInvalidUIElement:
      return refuse("element index " + std::to_string(index) + " of " + app.display_name +
                    " is no longer there; observe it again");
    // A timeout on setting an attribute is reported as an application that does not respond.
    // Performed actions never get here with it, since judge_performed handles it first.
    case p::ax::kCannotComplete:
      return std::unexpected(SessionError::semantic(
          {SemanticError::Kind::NotResponding, app.display_name + std::string(semantic::kNotResponding)}));
    default:
      return std::unexpected(SessionError::semantic("the accessibility request to " + app.display_name +
                                                    " failed with error " + std::to_string(error)));
  }
}

// A performed action's answer: one that times out was delivered, and its
// handler is still running (a button that opens a modal dialog answers only
// when the dialog closes); the next observation tells what it did.
SessionResult<AxOutcome> judge_performed(p::AXError error, const AppInfo& app, std::uint32_t index) {
  // Treating the timeout as a failure would invite a second press of a button whose first press is
  // still being handled.
  if (error == p::ax::kCannotComplete) return AxOutcome::Done;
  return judge(error, app, index);
}

std::optional<double> parse_number(std::string_view text) {
  double v = 0;
  const auto* end = text.data() + text.size();
  // The whole text must be a number: "12px" and " 5" stop short of the end or never start, and are
  // rejected. from_chars also accepts "inf" and "nan", which the finiteness test turns away, so no
  // such value reaches a slider or the scroll arithmetic.
  if (text.empty() || std::from_chars(text.data(), end, v).ptr != end || !std::isfinite(v)) return std::nullopt;
  return v;
}

// A number attribute; some applications answer a number in text form.
std::optional<double> read_number(p::Accessibility& ax, const p::Element& element, std::string_view attribute) {
  const auto r = ax.copy_attribute_value(element, attribute);
  if (r.error != p::ax::kSuccess || !r.value) return std::nullopt;
  if (const auto* text = r.value->get<std::string>()) return parse_number(*text);
  const auto* n = r.value->get<p::Number>();
  if (n == nullptr) return std::nullopt;
  // Number holds one of several numeric types; whichever it is gets widened to double, the one
  // type the scroll bar arithmetic uses.
  return std::visit([](auto v) { return static_cast<double>(v); }, n->value);
}

class Deliverer {
 public:
  Deliverer(LocalAppSession& session, const AppInfo& app, const StopCheck& should_stop)
      : session_(session), app_(app), should_stop_(should_stop), backend_(p::backend()) {}

  SessionResult<Path> operator()(const Click& a) {
    if (a.count < 1 || a.count > 3) return refuse("click count must be 1, 2 or 3");
    auto observed = detail::current_observation(session_, app_, true);
    if (!observed) return std::unexpected(observed.error());
    if (const auto* index = std::get_if<std::uint32_t>(&a.target)) {
      auto node = session_.element(app_, *index);
      if (!node) return std::unexpected(node.error());
      const bool plain = a.button == p::MouseButton::Left && a.count == 1 && a.modifiers.empty();
      if (plain && !by_pointer(*observed, **node)) {
        const auto done = press(**node, *index);
        if (!done) return std::unexpected(done.error());
        if (*done == AxOutcome::Done) return Path::Accessibility;
      }
    }
    auto at = location(*observed, a.target);
    if (!at) return std::unexpected(at.error());
    const PointerRestore restore(input());
    if (!input().post_mouse_click(observed->pid, *at, a.button, a.count, a.modifiers)) {
      return input_failed("could not post the click");
    }
    return Path::Input;
  }

  SessionResult<Path> operator()(const TypeText& a) {
    if (a.text.find('\0') != std::string::npos) return refuse("text must not contain NUL characters");
    auto observed = detail::current_observation(session_, app_, false);
    if (!observed) return std::unexpected(observed.error());
    const auto& nodes = observed->snapshot->nodes;
    // Focus is taken from the observation's snapshot. With no focused node, or one that is not a
    // text entry, the text is posted to the process and lands wherever the application directs
    // keyboard input.
    const auto focused = std::ranges::find_if(nodes, [](const SemanticNode& n) { return n.focused; });
    if (focused != nodes.end() && is_text_entry(*focused)) {
      // Setting AXSelectedText replaces the selection, or inserts at the caret when nothing is
      // selected, so the rest of the field's text stays. Setting AXValue would overwrite all of
      // it.
      auto done = judge(ax().set_attribute_value(focused->element, "AXSelectedText", p::Value(a.text)), app_,
                        focused->id);
      if (!done) return std::unexpected(done.error());
      if (*done == AxOutcome::Done) return Path::Accessibility;
    }
    if (!input().post_text(observed->pid, a.text)) return input_failed("could not type the text");
    return Path::Input;
  }

  SessionResult<Path> operator()(const PressKey& a) {
    auto observed = detail::current_observation(session_, app_, false);
    if (!observed) return std::unexpected(observed.error());
    const auto combo = parse_key(a.key);
    if (!combo) return refuse(combo.error());
    if (!input().post_key(observed->pid, *combo)) return input_failed("could not post key " + a.key);
    return Path::Input;
  }

  SessionResult<Path> operator()(const SetValue& a) {
    auto node = standing_element(a.index);
    if (!node) return std::unexpected(node.error());
    if (!(*node)->value_settable && is_text_entry(**node)) return type_as_user(**node, a);
    if (!(*node)->value_settable) return refuse("element index " + std::to_string(a.index) + " is not settable");
    auto value = value_for(**node, a);
    if (!value) return std::unexpected(value.error());
    auto done = judge(ax().set_attribute_value((*node)->element, "AXValue", *value), app_, a.index);
    if (!done) return std::unexpected(done.error());
    if (*done == AxOutcome::NotOffered) return refuse("element index " + std::to_string(a.index) + " refused the value");
    // The keyboard is where a user who typed the value would have it: Return
    // then goes to the field (a GTK 3 file chooser whose file list had the
    // focus opened the selected folder instead of saving).
    if (is_text_entry(**node)) {
      if (auto focused = focus_entry(**node, a.index); !focused) return std::unexpected(focused.error());
    }
    return Path::Accessibility;
  }

  SessionResult<Path> operator()(const SecondaryAction& a) {
    auto node = standing_element(a.index);
    if (!node) return std::unexpected(node.error());
    const auto& actions = (*node)->actions;
    // The caller may give either the display name or the raw accessibility name, matched exactly.
    // The raw name found in the list is what gets performed, whichever form was given.
    const auto found = std::ranges::find_if(
        actions, [&](const std::string& ax) { return semantic::action_display_name(ax) == a.name || ax == a.name; });
    if (found == actions.end()) return refuse(no_such_action(**node, a));
    auto done = judge_performed(ax().perform_action((*node)->element, *found), app_, a.index);
    if (!done) return std::unexpected(done.error());
    if (*done == AxOutcome::NotOffered) return refuse(no_such_action(**node, a));
    return Path::Accessibility;
  }

  SessionResult<Path> operator()(const Scroll& a) {
    // Written as !(pages > 0) so that NaN is refused as well; NaN <= 0 would be false and let it
    // through.
    if (!(a.pages > 0) || a.pages > kMaxScrollPages) return refuse("pages must be above 0 and at most 100");
    auto observed = detail::current_observation(session_, app_, true);
    if (!observed) return std::unexpected(observed.error());
    if (const auto* index = std::get_if<std::uint32_t>(&a.target)) {
      auto node = session_.element(app_, *index);
      if (!node) return std::unexpected(node.error());
      const auto done = scroll_by_accessibility(*observed, **node, a);
      if (!done) return std::unexpected(done.error());
      if (*done == AxOutcome::Done) return Path::Accessibility;
    }
    auto at = location(*observed, a.target);
    if (!at) return std::unexpected(at.error());
    const int lines = static_cast<int>(std::lround(a.pages * kScrollLinesPerPage));
    // Up and left are negative, down and right positive. Scrolling up by 2 pages posts -2 *
    // kScrollLinesPerPage on the vertical axis and 0 on the horizontal one.
    const int sign = a.direction == Direction::Up || a.direction == Direction::Left ? -1 : 1;
    const bool vertical = a.direction == Direction::Up || a.direction == Direction::Down;
    const PointerRestore restore(input());
    if (!input().post_scroll(observed->pid, *at, vertical ? sign * lines : 0, vertical ? 0 : sign * lines)) {
      return input_failed("could not post the scroll");
    }
    return Path::Input;
  }

  SessionResult<Path> operator()(const Drag& a) {
    auto observed = detail::current_observation(session_, app_, true);
    if (!observed) return std::unexpected(observed.error());
    auto from = detail::screen_point(*observed, a.from);
    if (!from) return std::unexpected(from.error());
    // Both ends are resolved before anything is posted, so a bad end point cannot leave a drag
    // half done.
    auto to = detail::screen_point(*observed, a.to);
    if (!to) return std::unexpected(to.error());
    const PointerRestore restore(input());
    if (!input().post_drag(observed->pid, *from, *to)) return input_failed("could not post the drag");
    return Path::Input;
  }

  SessionResult<Path> operator()(const Paste& a) {
    auto observed = detail::current_observation(session_, app_, false);
    if (!observed) return std::unexpected(observed.error());
    // The stop check is used by this action alone, because a paste waits before and after its key
    // press. A cancelled paste comes back as an input failure carrying paste()'s own message.
    if (auto pasted = paste(observed->pid, a.format, a.text, should_stop_); !pasted) {
      return input_failed(pasted.error());
    }
    return Path::Input;
  }

  // A value set as a user sets it: the element focused (through
  // accessibility, else by a click), a text entry's text selected whole, the
  // value typed.
  SessionResult<Path> type_as_user(const SemanticNode& node, const SetValue& a) {
    auto observed = detail::current_observation(session_, app_, true);
    if (!observed) return std::unexpected(observed.error());
    const auto focus = focus_entry(node, a.index);
    if (!focus) return std::unexpected(focus.error());
    if (*focus == AxOutcome::NotOffered) {
      auto at = location(*observed, a.index);
      if (!at) return std::unexpected(at.error());
      const PointerRestore restore(input());
      if (!input().post_mouse_click(observed->pid, *at, p::MouseButton::Left, 1, {})) {
        return input_failed("could not click element index " + std::to_string(a.index));
      }
    }
    const bool selected = is_stepper(node) || input().post_key(observed->pid, {"a", {p::Modifier::Command}});
    const bool typed = selected && (a.value.empty() ? input().post_key(observed->pid, {"delete", {}})
                                                    : input().post_text(observed->pid, a.value));
    if (!typed) return input_failed("could not type the value into element index " + std::to_string(a.index));
    return Path::Input;
  }

 private:
  p::Accessibility& ax() { return backend_->accessibility(); }

  // An element of the last observation, whose window still stands as observed.
  SessionResult<const SemanticNode*> standing_element(std::uint32_t index) {
    auto observed = detail::current_observation(session_, app_, true);
    if (!observed) return std::unexpected(observed.error());
    return session_.element(app_, index);
  }
  p::EventPoster& input() { return backend_->input(); }

  // A plain click on an element the accessibility layer can press or focus itself.
  SessionResult<AxOutcome> press(const SemanticNode& node, std::uint32_t index) {
    if (offers(node, "AXPress")) return judge_performed(ax().perform_action(node.element, "AXPress"), app_, index);
    if (is_text_entry(node)) return focus_entry(node, index);
    return AxOutcome::NotOffered;
  }

  // Whether a plain click on the element is posted at it (the path table says
  // so, and its centre lies in the picture the agent was shown), else pressed
  // through the accessibility layer.
  bool by_pointer(const Observed& observed, const SemanticNode& node) {
    if (detail::click_path(*observed.snapshot, node) != detail::ClickPath::Pointer) return false;
    const auto target = session_.element_target(app_, node.id);
    const TargetProjection& t = observed.projection;
    return target && target->centre.x >= t.window_x && target->centre.y >= t.window_y &&
           target->centre.x < t.window_x + t.frame_width && target->centre.y < t.window_y + t.frame_height;
  }

  // Keyboard focus on an element through the accessibility layer, where it offers that.
  SessionResult<AxOutcome> focus_entry(const SemanticNode& node, std::uint32_t index) {
    if (node.focused) return AxOutcome::Done;
    const auto settable = ax().is_attribute_settable(node.element, "AXFocused");
    if (settable.error != p::ax::kSuccess || !settable.settable) return AxOutcome::NotOffered;
    return judge(ax().set_attribute_value(node.element, "AXFocused", p::Value(true)), app_, index);
  }

  // An element's centre, or an image point, on the screen.
  SessionResult<p::Point> location(const Observed& observed, const Target& target) {
    if (const auto* point = std::get_if<ImagePoint>(&target)) return detail::screen_point(observed, *point);
    // A Target is either an image point or an element index, so the get cannot throw once the
    // point has been ruled out.
    auto element = session_.element_target(app_, std::get<std::uint32_t>(target));
    if (!element) return std::unexpected(element.error());
    return element->centre;
  }

  // A number for elements whose value is one (sliders, steppers, scroll bars;
  // some show theirs in words, "03"), else the text.
  SessionResult<p::Value> value_for(const SemanticNode& node, const SetValue& a) {
    const auto current = ax().copy_attribute_value(node.element, "AXValue");
    const bool numeric =
        current.error == p::ax::kSuccess && current.value &&
        (current.value->get<p::Number>() || (is_stepper(node) && read_number(ax(), node.element, "AXValue")));
    if (!numeric) return p::Value(a.value);
    const auto number = parse_number(a.value);
    if (!number) return refuse("element index " + std::to_string(a.index) + " takes a number, not \"" + a.value + "\"");
    return p::Value(p::Number{*number});
  }

  // Lists the display names on offer, so that the caller can choose a valid one from the error
  // alone.
  std::string no_such_action(const SemanticNode& node, const SecondaryAction& a) {
    std::string offered;
    for (const auto& ax : node.actions) {
      offered += (offered.empty() ? "" : ", ") + semantic::action_display_name(ax);
    }
    return "element index " + std::to_string(a.index) + " offers no action \"" + a.name + "\"" +
           (offered.empty() ? std::string(" (it offers none)") : " (it offers: " + offered + ")");
  }

  // The element's own scroll actions or those of an ancestor, else the scroll
  // bar of the nearest scroll area moved by value.
  SessionResult<AxOutcome> scroll_by_accessibility(const Observed& observed, const SemanticNode& node,
                                                   const Scroll& a) {
    const auto& row = *std::ranges::find(kScrollActions, a.direction, &ScrollActionRow::direction);
    // The chain starts with the element itself, so its own scroll actions come before an
    // ancestor's, and it may itself be the scroll area looked for below.
    std::vector<const SemanticNode*> chain{&node};
    for (const auto* up : detail::ancestors(*observed.snapshot, node)) chain.push_back(up);
    for (const SemanticNode* n : chain) {
      // Both actions of one element are tried before moving outwards: an element with only
      // AXScrollDown is used ahead of an ancestor with AXScrollDownByPage.
      for (const std::string_view action : row.actions) {
        if (!offers(*n, action)) continue;
        // Actions cannot be performed in part, so pages are rounded and at least one is done: 2.5
        // gives 3 and 0.3 gives 1.
        const int times = std::max(1, static_cast<int>(std::lround(a.pages)));
        for (int i = 0; i < times; ++i) {
          auto done = judge_performed(ax().perform_action(n->element, action), app_, n->id);
          if (!done || *done == AxOutcome::NotOffered) return done;
        }
        return AxOutcome::Done;
      }
    }
    const auto area = std::ranges::find(chain, std::string_view("AXScrollArea"), &SemanticNode::role);
    if (area == chain.end()) return AxOutcome::NotOffered;
    return move_scroll_bar(observed, **area, a);
  }

  SessionResult<AxOutcome> move_scroll_bar(const Observed& observed, const SemanticNode& area, const Scroll& a) {
    const bool vertical = a.direction == Direction::Up || a.direction == Direction::Down;
    for (const SemanticNode* bar : detail::descendants(*observed.snapshot, area)) {
      // The frame is needed to tell the bar's orientation, and a bar whose value cannot be set is
      // of no use here.
      if (bar->role != "AXScrollBar" || !bar->value_settable || !bar->frame) continue;
      // Orientation is read from the shape: a bar 15 wide and 400 high is vertical, and a square
      // one counts as vertical.
      if ((bar->frame->height >= bar->frame->width) != vertical) continue;
      const auto value = read_number(ax(), bar->element, "AXValue");
      if (!value) continue;
      // A bar that does not tell its limits is taken to run from 0 to 1.
      const double min = read_number(ax(), bar->element, "AXMinValue").value_or(0);
      const double max = read_number(ax(), bar->element, "AXMaxValue").value_or(1);
      const double sign = a.direction == Direction::Up || a.direction == Direction::Left ? -1 : 1;
      // With a range of 0 to 1 and a value of 0.5, two pages down give 0.5 + 2 * 1 / 10 = 0.7, and
      // nine pages give 1.4, held at 1. The limits are ordered first because std::clamp is
      // undefined when the lower bound exceeds the upper.
      const double next = std::clamp(*value + sign * a.pages * (max - min) / kBarStepsPerRange, std::min(min, max),
                                     std::max(min, max));
      // The first bar that fits settles the matter, even when setting it fails; later bars are not
      // tried.
      return judge(ax().set_attribute_value(bar->element, "AXValue", p::Value(p::Number{next})), app_, bar->id);
    }
    return AxOutcome::NotOffered;
  }

  LocalAppSession& session_;
  const AppInfo& app_;
  const StopCheck& should_stop_;
  std::shared_ptr<p::Backend> backend_;
};

// Whether the process ends within `limit`: an application that closed its
// window or left the accessibility bus may be on its way out.
bool ends_within(std::int32_t pid, std::chrono::milliseconds limit) {
  auto& workspace = p::backend()->workspace();
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (workspace.probe_process(pid) == ESRCH) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kDeparturePoll);
  }
}

// Why an observation after an action found nothing to observe, when the
// action is what ended it: the application quit, or its last window closed.
std::optional<std::string> departure(const AppInfo& app, const SessionError& error) {
  using Kind = SemanticError::Kind;
  if (error.kind() != SessionError::Kind::Semantic || !app.pid) return std::nullopt;
  const Kind kind = error.semantic_kind();
  if (kind != Kind::NotRunning && kind != Kind::NoApplication && kind != Kind::NoWindow) return std::nullopt;
  if (kind == Kind::NotRunning || ends_within(*app.pid, kDepartureWait)) return app.display_name + " quit";
  if (kind == Kind::NoWindow) return "The window closed; " + app.display_name + " shows no window now";
  return std::nullopt;
}

}  // namespace

std::string_view to_string(Path path) { return path == Path::Accessibility ? "accessibility" : "input"; }

SessionResult<Path> deliver(LocalAppSession& session, const AppInfo& app, const Action& action,
                            const apps::UsePolicy& policy, const StopCheck& should_stop) {
  // Policy and lock are checked before the visitor exists, so a refused application is neither
  // observed nor sent anything. Policy comes first and gives the answer even on a locked session.
  if (auto refusal = apps::refusal_under(policy, app)) return refuse(std::move(*refusal));
  if (apps::session_is_locked()) return std::unexpected(SessionError::session_locked());
  return std::visit(Deliverer(session, app, should_stop), action);
}

namespace {

// What was delivered, and the application's next observation after the
// interface settled; an application that left meanwhile is an outcome.
SessionResult<Outcome> observe_outcome(LocalAppSession& session, const AppInfo& app, SessionResult<Path> path) {
  if (!path) return std::unexpected(path.error());
  auto after = session.observe_after_action(app);
  if (!after) {
    if (auto left = departure(app, after.error())) return Outcome{*path, {}, true, true, std::move(*left)};
    return std::unexpected(SessionError::semantic("the action was delivered by " + std::string(to_string(*path)) +
                                                  " but the application could not be observed afterwards: " +
                                                  after.error().display()));
  }
  return Outcome{*path, std::move(after->observation), after->changed, after->tree_changed, {}};
}

// The value of an element of the last observation; nothing once it is gone.
std::optional<std::string> value_of(const LocalAppSession& session, const AppInfo& app, std::uint32_t index) {
  const auto node = session.element(app, index);
  return node ? std::optional((*node)->value) : std::nullopt;
}

bool takes_typed_value_at(const LocalAppSession& session, const AppInfo& app, std::uint32_t index) {
  const auto node = session.element(app, index);
  return node && takes_typed_value(**node);
}

// Whether an element shows the value asked for: text as it is, numbers by value.
bool value_shows(const std::string& shown, const std::string& wanted) {
  if (shown == wanted) return true;
  const auto a = parse_number(shown), b = parse_number(wanted);
  return a && b && std::abs(*a - *b) <= 1e-9 * std::max(1.0, std::abs(*b));
}

std::string quoted(const std::string& value) { return value.empty() ? "empty" : "\"" + value + "\""; }

std::string value_sentence(const std::string& now, const std::string& before) {
  return now == before ? "the value is still " + quoted(now) : "the value is now " + quoted(now);
}

}  // namespace

SessionResult<Outcome> perform(LocalAppSession& session, const AppInfo& app, const Action& action,
                               const apps::UsePolicy& policy, const StopCheck& should_stop) {
  const auto* set = std::get_if<SetValue>(&action);
  const std::string before = set != nullptr ? value_of(session, app, set->index).value_or("") : "";
  session.note_action(app);
  auto outcome = observe_outcome(session, app, deliver(session, app, action, policy, should_stop));
  if (!outcome || set == nullptr || !outcome->departure.empty()) return outcome;
  auto now = value_of(session, app, set->index);
  // The element went with the action (its dialog closed): what it did is elsewhere.
  if (!now || value_shows(*now, set->value)) return outcome;
  std::string tried = outcome->path == Path::Accessibility ? "set through accessibility" : "typed as a user";
  if (outcome->path == Path::Accessibility && *now == before && takes_typed_value_at(session, app, set->index)) {
    // The layer took the value and the field did not change: once as a user, which replaces, never adds.
    if (apps::session_is_locked()) return std::unexpected(SessionError::session_locked());
    session.note_action(app);
    const auto node = session.element(app, set->index);
    auto typed = observe_outcome(session, app, Deliverer(session, app, should_stop).type_as_user(**node, *set));
    if (!typed || !typed->departure.empty()) return typed;
    now = value_of(session, app, set->index);
    if (!now || value_shows(*now, set->value)) return typed;
    tried += ", then typed as a user";
  }
  return std::unexpected(SessionError::input(
      InputError{InputError::Kind::Failed, "set_value on element index " + std::to_string(set->index) +
                                               " did not take (" + tried + "): " + value_sentence(*now, before)}));
}

}  // namespace cua::actions
