// How long a posted click holds its button, on every display: as a hand does.
// GTK 4's menu buttons open their popover on the press and took a release in
// the same instant for a click that closes it again (the popover never showed).
#pragma once

#include <chrono>

namespace linux_desktop {

inline constexpr std::chrono::milliseconds kButtonHold{30};

}  // namespace linux_desktop
