// What the simulated applications do when a node is pressed, stepped,
// scrolled or dragged: the meaning behind both accessibility actions and
// posted input, so either path leaves the same trace in the scene.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cua/platform/value.h"
#include "scene.h"

namespace sim {

// A number as a node's value: its shortest form, whole numbers without a point.
std::string number_text(double v);

// The shown nodes holding a point, outermost first (empty when none does).
std::vector<Node*> nodes_at(const Application& app, Window& window, double x, double y, std::int64_t now_ms);

// A check box toggles, a radio button turns on, then the node's press effects run.
void press_node(Window& window, Node& node);

// AXIncrement (+1) or AXDecrement (-1): a numeric value moves a tenth of its
// range (AXMinValue..AXMaxValue); false when the node has no numeric value.
bool step_node(Node& node, int direction);

// Lines of scrolling that move a scroll bar one step (a page).
inline constexpr int kLinesPerStep = 5;

// A scroll area (or the nearest one around the point) moves its scroll bar by
// lines / kLinesPerStep steps. False when there is none to move.
bool scroll_area(Node& area, int lines_down, int lines_right);
bool scroll_at(const Application& app, Window& window, cua::platform::Point at, int lines_down, int lines_right,
               std::int64_t now_ms);

// A left drag: a slider under the start follows the end point; a drag that
// starts on the bare title strip moves the window.
void drag_in(const Application& app, Window& window, cua::platform::Point from, cua::platform::Point to,
             std::int64_t now_ms);

}  // namespace sim
