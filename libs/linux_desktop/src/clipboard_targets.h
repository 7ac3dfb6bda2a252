// Pasteboard types and the X selection targets that carry them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace linux_desktop {

// The selection targets offered for a pasteboard type, preferred first, and the
// pasteboard type a target is read as (its own name when no type claims it).
std::vector<std::string> targets_for_type(std::string_view type);
std::string type_for_target(std::string_view target);
// Targets about the selection itself (TARGETS, TIMESTAMP, ...) rather than its content.
bool is_control_target(std::string_view target);
// A target's data as UTF-8 text where the target is Latin-1 (STRING); other data unchanged.
std::vector<std::uint8_t> as_utf8_if_latin1(std::string_view target, std::vector<std::uint8_t> data);

}  // namespace linux_desktop
