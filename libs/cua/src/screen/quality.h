// The frame quality measures on an RGBA thumbnail, apart from decoding so tests can feed
// thumbnails directly.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "cua/screen.h"

namespace cua::screen {

inline constexpr std::uint32_t kThumbnailSide = 96;

// The frame resized to 96 x 96 RGBA with the triangle filter, from its captured
// pixels when it holds them, else from its PNG decoded; nothing when that cannot be decoded.
std::optional<std::vector<std::uint8_t>> quality_thumbnail(const Frame& frame);

// Each takes a 96 x 96 RGBA thumbnail (alpha is ignored).
float detail_score_of(std::span<const std::uint8_t> thumbnail);
bool degraded_content_of(std::span<const std::uint8_t> thumbnail);
bool large_uniform_region_of(std::span<const std::uint8_t> thumbnail);

}  // namespace cua::screen
