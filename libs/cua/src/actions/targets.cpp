/*
 * Turns what a session last saw of an application into something an action can use.
 * current_observation comes first and yields the observation or a refusal. screen_point then maps
 * a pixel of that observation's image to the screen, and ancestors and descendants walk its flat
 * node list by depth. The functions keep no state of their own, and the two walks return pointers
 * into the snapshot, so the snapshot must outlive them.
 */
#include "actions/targets.h"

#include <cmath>

#include "cua/apps.h"

namespace cua::actions::detail {

namespace p = platform;

std::unexpected<SessionError> refuse(std::string reason) {
  return std::unexpected(SessionError::invalid_action(std::move(reason)));
}

SessionResult<Observed> current_observation(LocalAppSession& session, const AppInfo& app, bool window_must_stand) {
  const auto last = session.last_observation(app);
  if (!last) return std::unexpected(SessionError::no_app_state(app.display_name));
  const semantic::SemanticState& snapshot = *last->snapshot;
  if (!app.pid) return refuse(app.display_name + " is not running any more; observe it again");
  // A different pid means another process, whose windows and nodes the old snapshot does not
  // describe, even if it runs the same bundle.
  if (*app.pid != snapshot.pid) {
    return refuse("application was relaunched since its last observation; observe it again: " +
                  app.path.value_or(app.display_name));
  }
  // Only the Changed verdict refuses; any other coherence result lets the action go on.
  if (window_must_stand && semantic::window_coherence(snapshot) == semantic::WindowCoherence::Changed) {
    return refuse("the window of " + app.display_name +
                  " moved, resized or closed since its last observation; observe it again");
  }
  return *last;
}

SessionResult<p::Point> screen_point(const Observed& observed, ImagePoint point) {
  const TargetProjection& t = observed.projection;
  // The upper bounds are exclusive, so an image 1000 wide takes x from 0 up to just under 1000. A
  // zero width or height refuses every point, which also keeps the divisions below away from zero.
  if (!std::isfinite(point.x) || !std::isfinite(point.y) || point.x < 0 || point.y < 0 ||
      point.x >= t.model_width || point.y >= t.model_height) {
    return refuse("point (" + std::to_string(std::lround(point.x)) + ", " + std::to_string(std::lround(point.y)) +
                  ") lies outside the observed image of " + std::to_string(std::lround(t.model_width)) + "x" +
                  std::to_string(std::lround(t.model_height)) + " pixels");
  }
  // Scales image pixels to window points, then adds the window origin. With a 1000 pixel image of
  // a 500 point frame at window_x 100, x 200 becomes 100 + 200 * 0.5 = 200.
  return p::Point{t.window_x + point.x * (t.frame_width / t.model_width),
                  t.window_y + point.y * (t.frame_height / t.model_height)};
}

// Nodes come in walk order, each parent before its children, with their depth.
std::vector<const semantic::SemanticNode*> ancestors(const semantic::SemanticState& snapshot,
                                                     const semantic::SemanticNode& node) {
  std::vector<const semantic::SemanticNode*> out;
  int depth = node.depth;
  // The index comes from pointer arithmetic, so node must be an element of snapshot.nodes and not
  // a copy. The reverse iterator starts at the element just before it.
  for (auto it = std::make_reverse_iterator(snapshot.nodes.begin() + (&node - snapshot.nodes.data()));
       it != snapshot.nodes.rend() && depth > 0; ++it) {
    // Each strictly smaller depth met on the way back is the next parent. With depths 0, 1, 2, 2
    // and the last as node, the sibling at 2 is skipped, then 1 and 0 are taken.
    if (it->depth < depth) {
      out.push_back(&*it);
      depth = it->depth;
    }
  }
  return out;
}

std::vector<const semantic::SemanticNode*> descendants(const semantic::SemanticState& snapshot,
                                                       const semantic::SemanticNode& node) {
  std::vector<const semantic::SemanticNode*> out;
  // A subtree is one unbroken run in walk order, so the first node at the same or a smaller depth
  // ends it. As in ancestors, node must live in snapshot.nodes.
  for (auto it = snapshot.nodes.begin() + (&node - snapshot.nodes.data()) + 1;
       it != snapshot.nodes.end() && it->depth > node.depth; ++it) {
    out.push_back(&*it);
  }
  return out;
}

}  // namespace cua::actions::detail
