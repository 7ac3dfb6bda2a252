// What an action may rely on: the application's last observation in this
// session, checked to be still current, and the places it names.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "cua/actions.h"

namespace cua::actions::detail {

using Observed = LastObservation;

// The last observation, refused when there is none, when the application was
// relaunched since, or (when the window must stand) when its window moved,
// resized or closed since. Each refusal says to observe again.
SessionResult<Observed> current_observation(LocalAppSession& session, const AppInfo& app, bool window_must_stand);

// A point of the model image on the screen, in points; refused outside the image.
SessionResult<platform::Point> screen_point(const Observed& observed, ImagePoint point);

// The node's ancestors in the observation, nearest first.
std::vector<const semantic::SemanticNode*> ancestors(const semantic::SemanticState& snapshot,
                                                     const semantic::SemanticNode& node);
// The nodes below `node` in the observation, in walk order.
std::vector<const semantic::SemanticNode*> descendants(const semantic::SemanticState& snapshot,
                                                       const semantic::SemanticNode& node);

// A refusal of the action with its reason ("invalid computer-use action: ...").
std::unexpected<SessionError> refuse(std::string reason);

}  // namespace cua::actions::detail
