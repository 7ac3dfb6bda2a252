// Which way a plain click on an element goes: where the accessibility layer's
// press does not do what a click does, a pointer click at the element.
#pragma once

#include <string_view>

#include "cua/semantic.h"

namespace cua::actions::detail {

enum class ClickPath : std::uint8_t { Accessibility, Pointer };

// The path for a click on `node` of `snapshot` (its role, and the control it
// lies inside), by the table in paths.cpp; accessibility where no row says otherwise.
ClickPath click_path(const semantic::SemanticState& snapshot, const semantic::SemanticNode& node);

}  // namespace cua::actions::detail
