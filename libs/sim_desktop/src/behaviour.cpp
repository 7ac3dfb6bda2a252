/*
 * Turns presses, steps, scrolls and drags into edits of the nodes and windows passed in; nothing
 * here loads or saves state. Calls that take a point first ask nodes_at for the path of nodes
 * under it, then act on the innermost node or on the nearest scroll area around it. Numeric values
 * live as text, so a step parses the value, moves it within the node's range and writes it back
 * through number_text.
 */
#include "behaviour.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

#include "desktop.h"

namespace sim {
namespace {

namespace p = cua::platform;

constexpr double kTitleStrip = 28;  // points at the top of a window with no node in them

struct Range {
  double min = 0;
  double max = 100;
};

// Roles whose value is a number the user can move.
constexpr std::array<std::string_view, 4> kNumericRoles = {"AXSlider", "AXScrollBar", "AXIncrementor",
                                                           "AXValueIndicator"};

bool is_numeric(const Node& n) { return std::ranges::find(kNumericRoles, n.role) != kNumericRoles.end(); }

// Starts from 0..100, or 0..1 for a scroll bar, and lets each numeric attribute replace its own
// bound independently.
Range range_of(const Node& n) {
  Range r;
  if (n.role == "AXScrollBar") r.max = 1;
  if (const auto it = n.attributes.find("AXMinValue"); it != n.attributes.end() && it->is_number()) {
    r.min = it->get<double>();
  }
  if (const auto it = n.attributes.find("AXMaxValue"); it != n.attributes.end() && it->is_number()) {
    r.max = it->get<double>();
  }
  return r;
}

double number_of(const Node& n, const Range& r) {
  double v = r.min;
  const auto* end = n.value.data() + n.value.size();
  // The whole text must be a number: "40%" stops at the percent sign and falls back to the
  // minimum. Empty or overflowing text leaves v at the minimum it started with, and "inf" or "nan"
  // is caught by isfinite.
  if (std::from_chars(n.value.data(), end, v).ptr != end || !std::isfinite(v)) v = r.min;
  return v;
}

// Sets the value within the range.
void set_number(Node& n, double v) {
  const Range r = range_of(n);
  // The bounds are sorted first because std::clamp is undefined when the low one exceeds the high
  // one, which scene attributes can cause.
  n.value = number_text(std::clamp(v, std::min(r.min, r.max), std::max(r.min, r.max)));
}

void move_by_steps(Node& n, double steps) {
  const Range r = range_of(n);
  // With a range of 0..100, one step up from 40 gives 50; a 0..1 scroll bar at 0.95 would reach
  // 1.05 and is clamped to 1.
  set_number(n, number_of(n, r) + steps * (r.max - r.min) / 10);
}

bool vertical(const Node& bar) {
  if (const auto it = bar.attributes.find("AXOrientation"); it != bar.attributes.end() && it->is_string()) {
    return it->get<std::string>() == "AXVerticalOrientation";
  }
  // Without an orientation the shape decides; a square bar or one with no frame counts as
  // vertical.
  return !bar.frame || bar.frame->height >= bar.frame->width;
}

void collect_at(const Application& app, const Window& w, std::vector<Node>& nodes, double x, double y,
                std::int64_t now, std::vector<Node*>& path) {
  // Walks siblings last to first, so where two overlap the later one wins. Children are searched
  // before the node's own frame is tested, so a child lying outside its parent is still found, and
  // a node without a frame joins the path only through a descendant.
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    if (!node_is_shown(app, *it, now)) continue;
    path.push_back(&*it);
    const std::size_t depth = path.size();
    collect_at(app, w, it->children, x, y, now, path);
    if (path.size() > depth) return;  // a child holds it
    if (it->frame && contains(absolute_frame(w, *it->frame), x, y)) return;
    path.pop_back();
  }
}

}  // namespace

std::string number_text(double v) {
  // Steps of a tenth leave float dust ("0.30000000000000004"); six places are plenty.
  v = std::round(v * 1e6) / 1e6;
  std::array<char, 32> text{};
  const auto end = std::to_chars(text.data(), text.data() + text.size(), v).ptr;
  return std::string(text.data(), end);
}

std::vector<Node*> nodes_at(const Application& app, Window& window, double x, double y, std::int64_t now_ms) {
  std::vector<Node*> path;
  collect_at(app, window, window.children, x, y, now_ms, path);
  return path;
}

void press_node(Window& window, Node& node) {
  if (node.role == "AXCheckBox") node.value = node.value == "1" ? "0" : "1";
  if (node.role == "AXRadioButton") node.value = "1";
  // Effects run after the role's own change, so one that targets the pressed node has the last
  // word. A target that is not in this window is skipped. Setting "a" and appending "b" gives
  // "ab"; without a set value the text is appended to what is there.
  for (const auto& effect : node.on_press) {
    Node* target = find_identifier(window.children, effect.target);
    if (target == nullptr) continue;
    if (effect.set) target->value = *effect.set;
    target->value += effect.append;
  }
}

bool step_node(Node& node, int direction) {
  if (!is_numeric(node)) return false;
  move_by_steps(node, direction);
  return true;
}

bool scroll_area(Node& area, int lines_down, int lines_right) {
  bool moved = false;
  for (auto& bar : area.children) {
    if (bar.role != "AXScrollBar") continue;
    const int lines = vertical(bar) ? lines_down : lines_right;
    if (lines == 0) continue;
    // The cast keeps fractions: 2 lines are 0.4 of a step, which integer division would drop. Ten
    // lines take a 0..1 bar from 0.3 to 0.5. A bar already at its end still counts as moved.
    move_by_steps(bar, static_cast<double>(lines) / kLinesPerStep);
    moved = true;
  }
  return moved;
}

bool scroll_at(const Application& app, Window& window, p::Point at, int lines_down, int lines_right,
               std::int64_t now_ms) {
  auto path = nodes_at(app, window, at.x, at.y, now_ms);
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    // The innermost scroll area decides alone; if it has no bar for the direction, outer areas are
    // not tried.
    if ((*it)->role == "AXScrollArea") return scroll_area(**it, lines_down, lines_right);
  }
  return false;
}

void drag_in(const Application& app, Window& window, p::Point from, p::Point to, std::int64_t now_ms) {
  const auto path = nodes_at(app, window, from.x, from.y, now_ms);
  if (!path.empty()) {
    Node& n = *path.back();
    // A node other than a slider under the start swallows the drag, so the window stays put. The
    // width test also keeps the division below from dividing by zero.
    if (n.role != "AXSlider" || !n.frame || !(n.frame->width > 0)) return;
    const Rect f = absolute_frame(window, *n.frame);
    const Range r = range_of(n);
    // A slider at x 100 and 200 wide, dragged to x 150, is a quarter along: 25 in a range of
    // 0..100. Ends beyond the slider stop at its bounds.
    set_number(n, r.min + std::clamp((to.x - f.x) / f.width, 0.0, 1.0) * (r.max - r.min));
    return;
  }
  if (from.y >= window.frame.y && from.y < window.frame.y + kTitleStrip) {
    window.frame.x += to.x - from.x;
    window.frame.y += to.y - from.y;
  }
}

}  // namespace sim
