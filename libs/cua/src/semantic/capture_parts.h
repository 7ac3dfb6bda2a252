// Pieces of a capture that the coherence check and the tests share.
#pragma once

#include <string>
#include <vector>

#include "cua/semantic.h"

namespace cua::semantic {

struct ModalRead {
  bool modal = false;
  bool known = true;  // AXModal and AXSubrole answered or are absent
};

// AXModal true, or a sheet or dialog subrole.
ModalRead read_modal(platform::Accessibility& ax, const platform::Element& window);
// A modal window drawn inside the main window (a sheet), which an observation
// of the main window then covers; a dialog is a window of its own.
bool drawn_in_main_window(platform::Accessibility& ax, const platform::Element& window);
// Entries of the application's AXWindows; -1 when unreadable.
std::int64_t window_count(platform::Accessibility& ax, const platform::Element& app);
// Finite, with width and height above 0.5 and below 20000 points.
bool is_render_frame(const platform::Rect& r);
// The first non-blank of title, description, value and placeholder, collapsed.
std::string node_label(const SemanticNode& n);
// Leaves out each text leaf that only repeats the name of the control it lies
// in (folding.cpp has the controls), nodes in walk order with their depths.
void fold_repeated_labels(std::vector<SemanticNode>& nodes);
// A control without a name or description (an icon button) is named by its tooltip (AXHelp).
void name_by_tooltip(std::vector<SemanticNode>& nodes);
// Leaves out a menu bar whose items, in order, an earlier one of the capture has.
void fold_repeated_menu_bars(std::vector<SemanticNode>& nodes);
// "identifier:..." or "role:...|depth:...", then "|occurrence:N" per base.
void assign_identity_keys(std::vector<SemanticNode>& nodes);
// Shortest text that reads back as the same double.
std::string format_number(double v);

}  // namespace cua::semantic
