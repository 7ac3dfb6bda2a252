// The accessibility element API (AXUIElement). Calls return the AXError code;
// values keep every distinction of value.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cua/platform/value.h"

namespace cua::platform {

using AXError = std::int32_t;

namespace ax {
inline constexpr AXError kSuccess = 0;
inline constexpr AXError kFailure = -25200;
inline constexpr AXError kIllegalArgument = -25201;
inline constexpr AXError kInvalidUIElement = -25202;
inline constexpr AXError kInvalidUIElementObserver = -25203;
inline constexpr AXError kCannotComplete = -25204;
inline constexpr AXError kAttributeUnsupported = -25205;
inline constexpr AXError kActionUnsupported = -25206;
inline constexpr AXError kNotificationUnsupported = -25207;
inline constexpr AXError kNotImplemented = -25208;
inline constexpr AXError kNotificationAlreadyRegistered = -25209;
inline constexpr AXError kNotificationNotRegistered = -25210;
inline constexpr AXError kAPIDisabled = -25211;
inline constexpr AXError kNoValue = -25212;
inline constexpr AXError kParameterizedAttributeUnsupported = -25213;
inline constexpr AXError kNotEnoughPrecision = -25214;
}  // namespace ax

// AXUIElementCopyAttributeValue: an error code and the value pointer, which may
// be null even on success.
struct CopyValueResult {
  AXError error = ax::kSuccess;
  std::optional<Value> value;
};

// AXUIElementCopyMultipleAttributeValues: the array may be missing, and each
// slot may be a null pointer, CFNull, an AXError value or the attribute's value.
struct CopyMultipleResult {
  AXError error = ax::kSuccess;
  std::optional<std::vector<std::optional<Value>>> values;
};

struct CopyNamesResult {
  AXError error = ax::kSuccess;
  std::optional<std::vector<std::string>> names;
};

struct SettableResult {
  AXError error = ax::kSuccess;
  bool settable = false;
};

struct PidResult {
  AXError error = ax::kSuccess;
  std::int32_t pid = 0;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // AXUIElementCreateApplication; empty when no element can be made.
  virtual std::optional<Element> create_application(std::int32_t pid) = 0;
  virtual CopyValueResult copy_attribute_value(const Element& element,
                                               std::string_view attribute) = 0;
  // Options 0: errors are reported as AXError values in their slots.
  virtual CopyMultipleResult copy_multiple_attribute_values(
      const Element& element, std::span<const std::string> attributes) = 0;
  virtual CopyNamesResult copy_attribute_names(const Element& element) = 0;
  virtual SettableResult is_attribute_settable(const Element& element,
                                               std::string_view attribute) = 0;
  virtual CopyNamesResult copy_action_names(const Element& element) = 0;
  virtual AXError perform_action(const Element& element, std::string_view action) = 0;
  virtual PidResult get_pid(const Element& element) = 0;
  // Bounds every later call on this element's application, in seconds.
  virtual AXError set_messaging_timeout(const Element& element, float seconds) = 0;
  virtual AXError set_attribute_value(const Element& element, std::string_view attribute,
                                      const Value& value) = 0;
  // Where a platform knows an element by its place in the tree, that place
  // ("Window[0]/Button[1]"): never shown, it only keeps the ids of elements
  // without an AXIdentifier stable between observations. macOS has none.
  virtual std::optional<std::string> structural_identifier(const Element&) { return std::nullopt; }
  // Where a platform's applications keep their tree from assistive technology
  // until told otherwise (a browser started without its switch), why this
  // one shows none, and the cure: "keeps its web content hidden from
  // accessibility; quit it and ...". macOS has none: there setting
  // AXManualAccessibility on the application turns its tree on.
  virtual std::optional<std::string> hidden_tree_cause(std::int32_t /*pid*/) { return std::nullopt; }
};

}  // namespace cua::platform
