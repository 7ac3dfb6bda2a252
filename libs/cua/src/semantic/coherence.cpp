// window_coherence: is the captured window still the one in front, unmoved?
#include <cmath>

#include "cua/platform/backend.h"
#include "cua/semantic.h"
#include "semantic/capture_parts.h"

namespace cua::semantic {

namespace p = cua::platform;

namespace {

// Quarter-point precision; a non-finite value never matches.
bool same_quarter_points(const std::optional<p::Rect>& a, const std::optional<p::Rect>& b) {
  if (!a || !b) return false;
  const auto same = [](double x, double y) {
    // Both sides are rounded to the nearest quarter point: 10.10 and 10.12 both become 40 and
    // match, while 10.13 becomes 41 and does not. The finiteness test is needed because two equal
    // infinities would otherwise compare as the same.
    return std::isfinite(x) && std::isfinite(y) && std::round(x * 4) == std::round(y * 4);
  };
  return same(a->x, b->x) && same(a->y, b->y) && same(a->width, b->width) &&
         same(a->height, b->height);
}

// A failed read, a value of another type and an empty element all become nullopt, so callers have
// one condition to test.
std::optional<p::Element> element_of(const AttributeRead& r) {
  const p::Element* e = r.ok() ? r.value->get<p::Element>() : nullptr;
  if (e == nullptr || !*e) return std::nullopt;
  return *e;
}

bool same_place_and_count(p::Accessibility& ax, const SemanticState& state, const p::Element& compared) {
  // An unreadable minimized state counts as not minimized, because only Tri::True passes.
  const bool minimized = read_bool_attribute(ax, compared, "AXMinimized") == Tri::True;
  return minimized == state.observed_window->minimized &&
         window_count(ax, state.app_element) == state.observed_window->window_count;
}

// An observation of the image alone stands while the window server shows its
// window where it was.
WindowCoherence image_only_coherence(const SemanticState& state) {
  const auto windows = p::backend()->windows().copy_window_info(p::window_list::kOptionOnScreenOnly,
                                                                p::window_list::kNullWindowID);
  if (!windows) return WindowCoherence::Changed;
  for (const p::WindowRecord& w : *windows) {
    // Records without a number or bounds are passed over and the search goes on; once the number
    // matches, incomplete bounds settle the answer as Changed.
    if (!w.number || *w.number != state.image_only->window_number || !w.bounds) continue;
    const p::WindowBounds& b = *w.bounds;
    if (!b.x || !b.y || !b.width || !b.height) return WindowCoherence::Changed;
    return same_quarter_points(p::Rect{*b.x, *b.y, *b.width, *b.height}, state.observed_window->frame)
               ? WindowCoherence::Same
               : WindowCoherence::Changed;
  }
  return WindowCoherence::Changed;
}

}  // namespace

WindowCoherence window_coherence(const SemanticState& state) {
  // This test comes before the element test because an image-only observation is compared by
  // window number and needs no accessibility element.
  if (state.image_only && state.observed_window) return image_only_coherence(state);
  if (!state.observed_window || !state.observed_window->element) return WindowCoherence::CannotTell;
  p::Accessibility& ax = p::backend()->accessibility();
  if (state.window_chosen) {
    // Observed by its title, not for having the focus: only its own place counts.
    const p::Element& chosen = state.observed_window->element;
    const bool same = same_quarter_points(read_frame(ax, chosen), state.observed_window->frame) &&
                      same_place_and_count(ax, state, chosen);
    return same ? WindowCoherence::Same : WindowCoherence::Changed;
  }
  const std::optional<p::Element> focused =
      element_of(read_attribute(ax, state.app_element, "AXFocusedWindow"));
  // The later reads of state.focused_window->frame rely on this test having ruled out an absent
  // focused window.
  if (!focused || !state.focused_window || !(*focused == state.focused_window->element)) {
    return WindowCoherence::Changed;
  }
  const ModalRead modal = read_modal(ax, *focused);
  // The capture treats an unreadable modality as modal; so does the check.
  if ((modal.modal || !modal.known) != state.composite_input_scope_unverified) return WindowCoherence::Changed;
  // The focused window is compared by default. For a sheet the main window takes its place, but
  // only when its frame can be read; otherwise the comparison stays with the sheet itself.
  p::Element compared = *focused;
  std::optional<p::Rect> compared_frame;
  if (modal.modal && drawn_in_main_window(ax, *focused)) {
    const auto main = element_of(read_attribute(ax, state.app_element, "AXMainWindow"));
    if (main) compared_frame = read_frame(ax, *main);
    if (compared_frame) compared = *main;
  }
  if (!(compared == state.observed_window->element)) return WindowCoherence::Changed;
  // The focused window's own frame is checked even when the main window is compared, so a sheet
  // that moves inside an unmoved main window still counts as a change.
  const std::optional<p::Rect> focused_frame = read_frame(ax, *focused);
  if (!same_quarter_points(focused_frame, state.focused_window->frame)) return WindowCoherence::Changed;
  if (!compared_frame) compared_frame = focused_frame;
  if (!same_quarter_points(compared_frame, state.observed_window->frame)) return WindowCoherence::Changed;
  return same_place_and_count(ax, state, compared) ? WindowCoherence::Same : WindowCoherence::Changed;
}

}  // namespace cua::semantic
