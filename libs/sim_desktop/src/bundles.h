// Bundle folders with Contents/Info.plist (XML or binary).
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "cua/platform/bundles.h"
#include "scene.h"

namespace sim {

std::expected<void, std::string> write_bundle(const std::string& path, const Application& app);
// What CFBundle would answer for the folder; empty when it is not a folder.
std::optional<cua::platform::BundleInfo> read_bundle(const std::string& path);

}  // namespace sim
