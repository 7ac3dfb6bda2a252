// Which way a click goes, as data: each row names an element's role, the
// control it lies inside (any when empty), and why the accessibility press
// does not serve there, as measured on each toolkit.
#include "actions/paths.h"

#include <algorithm>
#include <array>

#include "actions/targets.h"

namespace cua::actions::detail {
namespace {

struct PathRow {
  std::string_view role;
  std::string_view inside;  // an ancestor's role; empty for anywhere
  ClickPath path;
  std::string_view why;
};

constexpr auto kClickPaths = std::to_array<PathRow>({
    {"AXMenuItem", "", ClickPath::Pointer,
     "GTK 3 runs a menu item's modal dialog inside the accessibility request, answering nothing else until it "
     "closes; GTK 4's popover items close their menu on an accessibility click and do nothing"},
    {"AXRow", "AXPopUpButton", ClickPath::Pointer,
     "Qt's combo box popups highlight a row pressed through accessibility and keep the list open"},
    {"AXRow", "AXComboBox", ClickPath::Pointer, "the same list under an editable combo box"},
});

}  // namespace

ClickPath click_path(const semantic::SemanticState& snapshot, const semantic::SemanticNode& node) {
  const auto up = ancestors(snapshot, node);
  const auto row = std::ranges::find_if(kClickPaths, [&](const PathRow& r) {
    return r.role == node.role &&
           (r.inside.empty() || std::ranges::any_of(up, [&](const auto* a) { return a->role == r.inside; }));
  });
  return row == kClickPaths.end() ? ClickPath::Accessibility : row->path;
}

}  // namespace cua::actions::detail
