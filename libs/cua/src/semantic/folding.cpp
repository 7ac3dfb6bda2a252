// Each label once: a control's text child that only repeats the control's own
// name is left out of the capture (GTK 4 gives its buttons and menu items
// their label again as a child; gnome-calculator's window said each key twice),
// and so is a menu bar's second copy (LibreOffice lists its menu bar twice);
// an icon button without a name is named by its tooltip.
#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "semantic/capture_parts.h"
#include "semantic/text.h"

namespace cua::semantic {
namespace {

// The controls whose name their text child repeats.
constexpr auto kNamedControls = std::to_array<std::string_view>({
    "AXButton", "AXMenuItem", "AXMenuBarItem", "AXCheckBox", "AXRadioButton", "AXPopUpButton", "AXMenuButton",
    "AXLink", "AXDisclosureTriangle", "AXToggle",
});

// Whether `text` only repeats the name of `control`, its parent, or is the
// only name a nameless control has (`only_child`): then the control is named
// by it. GTK 4 names a button by its label twice over ("4 4"): that name is
// given once.
bool names_its_control(const SemanticNode& text, SemanticNode& control, bool only_child) {
  if (text.role != "AXStaticText" || text.focused) return false;
  if (std::ranges::find(kNamedControls, control.role) == kNamedControls.end()) return false;
  const std::string label = node_label(text);
  if (label.empty()) return false;
  if (control.title.empty() && only_child && text::is_blank(control.description)) {
    control.title = label;
    return true;
  }
  std::string& named = control.title.empty() ? control.description : control.title;
  const std::string name = text::collapsed(named);
  if (name == label + " " + label) named = label;
  return name == label || named == label;
}

}  // namespace

void fold_repeated_labels(std::vector<SemanticNode>& nodes) {
  std::vector<SemanticNode> kept;
  kept.reserve(nodes.size());
  // The kept nodes the current one lies in, outermost first (depths may skip
  // levels a walk passed through without keeping them).
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    SemanticNode& node = nodes[i];
    while (!open.empty() && kept[open.back()].depth >= node.depth) open.pop_back();
    const bool leaf = i + 1 == nodes.size() || nodes[i + 1].depth <= node.depth;
    if (leaf && !open.empty()) {
      SemanticNode& control = kept[open.back()];
      const bool first = open.back() + 1 == kept.size();
      const bool last = i + 1 == nodes.size() || nodes[i + 1].depth <= control.depth;
      if (names_its_control(node, control, first && last)) continue;
    }
    open.push_back(kept.size());
    kept.push_back(std::move(node));
  }
  nodes = std::move(kept);
}

void name_by_tooltip(std::vector<SemanticNode>& nodes) {
  for (auto& n : nodes) {
    if (std::ranges::find(kNamedControls, n.role) == kNamedControls.end()) continue;
    if (!text::is_blank(n.title) || !text::is_blank(n.description) || text::is_blank(n.help)) continue;
    n.title = std::exchange(n.help, std::string());
  }
}

void fold_repeated_menu_bars(std::vector<SemanticNode>& nodes) {
  // The menu bar items of each parent, in order: a parent's run of items is a menu bar.
  std::map<std::size_t, std::vector<std::size_t>> bars;
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    while (!open.empty() && nodes[open.back()].depth >= nodes[i].depth) open.pop_back();
    if (nodes[i].role == "AXMenuBarItem" && !open.empty()) bars[open.back()].push_back(i);
    open.push_back(i);
  }
  const auto titles = [&](const std::vector<std::size_t>& items) {
    std::vector<std::string> out;
    for (const std::size_t i : items) out.push_back(nodes[i].title);
    return out;
  };
  std::vector<std::vector<std::string>> seen;
  std::vector<bool> dropped(nodes.size(), false);
  for (const auto& [parent, items] : bars) {
    auto names = titles(items);
    if (std::ranges::find(seen, names) == seen.end()) {
      seen.push_back(std::move(names));
      continue;
    }
    for (const std::size_t item : items) {
      dropped[item] = true;
      for (std::size_t j = item + 1; j < nodes.size() && nodes[j].depth > nodes[item].depth; ++j) dropped[j] = true;
    }
  }
  std::vector<SemanticNode> kept;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!dropped[i]) kept.push_back(std::move(nodes[i]));
  }
  nodes = std::move(kept);
}

}  // namespace cua::semantic
