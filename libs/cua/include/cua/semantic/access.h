// The careful layer over the accessibility API: typed reads that never fail
// loudly, a batched read with a single-read fallback, children with the
// scroll-area fallback, and the fixed vocabulary of every diagnostic.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cua/platform/accessibility.h"

namespace cua::semantic {

enum class Tri : std::uint8_t { False, True, Unknown };

// The name of an AXError code in diagnostics ("success" for 0).
std::string_view status_name(platform::AXError code);
// The attribute name as diagnostics may carry it: fixed names only.
std::string_view diagnostic_attribute_name(std::string_view attribute);
// "ax:" name ":" kind ":" reason.
std::string slot_diagnostic(std::string_view attribute, std::string_view kind,
                            std::string_view reason);

// An error that means the attribute is simply not there (unsupported, no value).
bool means_absent(platform::AXError code);

struct AttributeRead {
  platform::AXError error = platform::ax::kSuccess;
  std::string_view status = "success";
  std::optional<platform::Value> value;  // present exactly on success

  [[nodiscard]] bool ok() const { return value.has_value(); }
  // Unsupported or without value: the attribute is simply not there.
  [[nodiscard]] bool absent() const;
};

AttributeRead read_attribute(platform::Accessibility& ax, const platform::Element& element,
                             std::string_view attribute);
Tri read_bool_attribute(platform::Accessibility& ax, const platform::Element& element,
                        std::string_view attribute);
std::optional<std::string> read_string_attribute(platform::Accessibility& ax,
                                                 const platform::Element& element,
                                                 std::string_view attribute);
std::optional<double> read_number_attribute(platform::Accessibility& ax,
                                            const platform::Element& element,
                                            std::string_view attribute);
std::optional<platform::Rect> read_frame(platform::Accessibility& ax, const platform::Element& element);
Tri is_attribute_settable(platform::Accessibility& ax, const platform::Element& element,
                          std::string_view attribute,
                          const std::optional<std::vector<std::string>>& attribute_names);
std::optional<std::vector<std::string>> copy_attribute_names(platform::Accessibility& ax,
                                                             const platform::Element& element);

struct BatchRead {
  std::map<std::string, platform::Value, std::less<>> values;
  std::vector<std::string> diagnostics;
  // Names whose read failed for another reason than being absent.
  std::vector<std::string> failed;
  bool incomplete = false;  // a single read of the fallback failed
};

BatchRead read_attributes_batch(platform::Accessibility& ax, const platform::Element& element,
                                std::span<const std::string> attributes);

struct ChildrenRead {
  std::vector<platform::Element> children;
  bool complete = true;
  std::vector<std::string> diagnostics;
};

ChildrenRead read_children(platform::Accessibility& ax, const platform::Element& element,
                           std::string_view role);

// Conversions of one value, as the typed reads do them.
std::optional<std::string> string_of(const platform::Value& value);  // strings and URLs
std::optional<double> number_of(const platform::Value& value);
Tri bool_of(const platform::Value* value);
// AXFrame when it is a finite, non-empty rectangle, else AXPosition with AXSize.
std::optional<platform::Rect> frame_of(const platform::Value* frame, const platform::Value* position,
                                       const platform::Value* size);

}  // namespace cua::semantic
