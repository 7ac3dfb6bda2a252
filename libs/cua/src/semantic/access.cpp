/*
 * Reads attributes of accessibility elements and turns the answers into strings, numbers,
 * tri-states, rectangles and child lists. Single reads go through read_attribute, which folds the
 * platform's error code and a missing value into one result; small converters then pick out the
 * wanted type. The batch reader asks for many attributes in one call and goes back to single reads
 * when the reply cannot be matched to the names. Throughout, an absent attribute is kept apart
 * from a failed read, and problems are recorded as short diagnostic strings.
 */
#include "cua/semantic/access.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "cua/utf8.h"

namespace cua::semantic {

namespace p = cua::platform;
namespace ax = cua::platform::ax;

namespace {

// Indexed by -code - 25200.
constexpr std::array<std::string_view, 15> kStatusNames = {
    "failure",
    "illegal_argument",
    "invalid_element",
    "invalid_observer",
    "cannot_complete",
    "attribute_unsupported",
    "action_unsupported",
    "notification_unsupported",
    "not_implemented",
    "notification_already_registered",
    "notification_not_registered",
    "api_disabled",
    "no_value",
    "parameterized_attribute_unsupported",
    "not_enough_precision",
};

// AttributeRead::absent compares the status with this text, so it must stay different from every
// entry in the table above.
constexpr std::string_view kSuccessNullPointer = "success_null_pointer";

// The attribute names that may appear in diagnostics. Any other name is reported as
// "unknown_attribute", so an attribute has to be listed here to be recognisable there.
constexpr std::array<std::string_view, 21> kDiagnosticAttributes = {
    "AXURL",          "AXRole",        "AXHelp",           "AXSize",
    "AXTitle",        "AXFrame",       "AXValue",          "AXSubrole",
    "AXFocused",      "AXEnabled",     "AXPosition",       "AXChildren",
    "AXIdentifier",   "AXDescription", "AXIncrementPage",  "AXDecrementPage",
    "AXRoleDescription", "AXIncrementButton", "AXDecrementButton", "AXPlaceholderValue",
    "AXVerticalScrollBar",
};

// Scroll areas and bars may hide these parts from AXChildren.
constexpr std::array<std::string_view, 5> kScrollFallbackAttributes = {
    "AXVerticalScrollBar", "AXIncrementButton", "AXDecrementButton", "AXIncrementPage",
    "AXDecrementPage",
};

AttributeRead failed_read(p::AXError code) { return {code, status_name(code), std::nullopt}; }

std::string batch_diagnostic(std::string_view what, std::string_view reason) {
  std::string out = "ax:batch_";
  out.append(what).append(":").append(reason);
  return out;
}

bool contains(const std::vector<p::Element>& list, const p::Element& e) {
  return std::find(list.begin(), list.end(), e) != list.end();
}

// Slot path: the call answered one slot per name.
void read_slots(BatchRead& out, std::span<const std::string> names,
                std::vector<std::optional<p::Value>>& slots) {
  // Name and slot are paired by index without a bounds check; the caller has already made sure
  // that both lists have the same length.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    auto& slot = slots[i];
    if (!slot) {
      out.diagnostics.push_back(slot_diagnostic(name, "batch_slot", "null_pointer"));
      out.failed.push_back(name);
    } else if (slot->is<p::CFNull>()) {
      // A CFNull is noted but not added to the failed names, unlike an empty slot.
      out.diagnostics.push_back(slot_diagnostic(name, "batch_slot", "cfnull"));
    } else if (const auto* error = slot->get<p::AXErrorValue>()) {
      if (!error->code) {
        out.diagnostics.push_back(slot_diagnostic(name, "batch_axvalue", "decode_failed"));
        out.failed.push_back(name);
        continue;
      }
      out.diagnostics.push_back(slot_diagnostic(name, "batch_axvalue", status_name(*error->code)));
      // An error that only says the attribute is unsupported or has no value leaves a diagnostic,
      // but does not count as a failure.
      if (!means_absent(*error->code)) out.failed.push_back(name);
    } else {
      out.values.emplace(name, std::move(*slot));
    }
  }
}

// One platform call per name. An absent attribute leaves no trace here, not even a diagnostic,
// while a real failure also marks the whole batch incomplete, which the slot path does not do.
void read_singly(p::Accessibility& axs, const p::Element& element, BatchRead& out,
                 std::span<const std::string> names) {
  for (const auto& name : names) {
    AttributeRead r = read_attribute(axs, element, name);
    if (r.ok()) {
      out.values.emplace(name, std::move(*r.value));
    } else if (!r.absent()) {
      out.diagnostics.push_back(slot_diagnostic(name, "fallback", r.status));
      out.failed.push_back(name);
      out.incomplete = true;
    }
  }
}

bool finite_rect(const p::Rect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) &&
         std::isfinite(r.height);
}

}  // namespace

std::string_view status_name(p::AXError code) {
  if (code == ax::kSuccess) return "success";
  // Code -25204 gives 25204 - 25200 = 4, "cannot_complete". Widening to 64 bits before the
  // negation keeps the lowest 32-bit code from overflowing.
  const std::int64_t index = -static_cast<std::int64_t>(code) + ax::kFailure;
  if (index < 0 || index >= static_cast<std::int64_t>(kStatusNames.size())) return "unknown_error";
  return kStatusNames[static_cast<std::size_t>(index)];
}

// Returns a view of the constant table or of a literal, never of the argument, so the result may
// outlive the string passed in.
std::string_view diagnostic_attribute_name(std::string_view attribute) {
  const auto it = std::find(kDiagnosticAttributes.begin(), kDiagnosticAttributes.end(), attribute);
  return it == kDiagnosticAttributes.end() ? std::string_view("unknown_attribute") : *it;
}

// Builds, for example, "ax:AXValue:batch_slot:cfnull".
std::string slot_diagnostic(std::string_view attribute, std::string_view kind,
                            std::string_view reason) {
  std::string out = "ax:";
  out.append(diagnostic_attribute_name(attribute)).append(":").append(kind).append(":").append(reason);
  return out;
}

bool means_absent(p::AXError code) { return code == ax::kAttributeUnsupported || code == ax::kNoValue; }

// A success without value shares the no-value code but is a failure.
bool AttributeRead::absent() const { return !ok() && status != kSuccessNullPointer && means_absent(error); }

// A null element is refused before any platform call. The result holds a value only on success, so
// callers must check ok() before they dereference it.
AttributeRead read_attribute(p::Accessibility& axs, const p::Element& element,
                             std::string_view attribute) {
  if (!element) return failed_read(ax::kIllegalArgument);
  p::CopyValueResult r = axs.copy_attribute_value(element, attribute);
  if (r.error != ax::kSuccess) return failed_read(r.error);
  // Success without a value borrows the no-value code; only the status text keeps absent() from
  // treating it as a harmless gap.
  if (!r.value) return {ax::kNoValue, kSuccessNullPointer, std::nullopt};
  return {ax::kSuccess, status_name(ax::kSuccess), std::move(r.value)};
}

// Accepts strings and URLs, and gives nothing for other types. Only text that is not valid UTF-8
// goes through the lossy conversion.
std::optional<std::string> string_of(const p::Value& value) {
  const std::string* text = value.get<std::string>();
  if (text == nullptr) {
    const p::Url* url = value.get<p::Url>();
    if (url == nullptr) return std::nullopt;
    text = &url->text;
  }
  return is_valid_utf8(*text) ? *text : utf8_lossy(*text);
}

std::optional<double> number_of(const p::Value& value) {
  const p::Number* n = value.get<p::Number>();
  if (n == nullptr) return std::nullopt;
  // Whichever numeric type is held is cast to double, so integers beyond 2^53 may be rounded.
  return std::visit([](auto v) { return static_cast<double>(v); }, n->value);
}

// Unknown covers both a missing value and one of another type; a value held as a number is not
// read as true or false.
Tri bool_of(const p::Value* value) {
  const bool* b = value ? value->get<bool>() : nullptr;
  if (b == nullptr) return Tri::Unknown;
  return *b ? Tri::True : Tri::False;
}

Tri read_bool_attribute(p::Accessibility& axs, const p::Element& element, std::string_view attribute) {
  const AttributeRead r = read_attribute(axs, element, attribute);
  return bool_of(r.ok() ? &*r.value : nullptr);
}

std::optional<std::string> read_string_attribute(p::Accessibility& axs, const p::Element& element,
                                                 std::string_view attribute) {
  const AttributeRead r = read_attribute(axs, element, attribute);
  return r.ok() ? string_of(*r.value) : std::nullopt;
}

std::optional<double> read_number_attribute(p::Accessibility& axs, const p::Element& element,
                                            std::string_view attribute) {
  const AttributeRead r = read_attribute(axs, element, attribute);
  return r.ok() ? number_of(*r.value) : std::nullopt;
}

// A frame is used only if it is finite and has positive sides. Otherwise position and size are
// joined and returned as read, so an element of zero size can still get a rectangle.
std::optional<p::Rect> frame_of(const p::Value* frame, const p::Value* position, const p::Value* size) {
  if (const p::Rect* r = frame ? frame->get<p::Rect>() : nullptr) {
    if (finite_rect(*r) && r->width > 0 && r->height > 0) return *r;
  }
  const p::Point* at = position ? position->get<p::Point>() : nullptr;
  const p::Size* extent = size ? size->get<p::Size>() : nullptr;
  if (at == nullptr || extent == nullptr) return std::nullopt;
  return p::Rect{at->x, at->y, extent->width, extent->height};
}

// Asks for position and size only when AXFrame is missing or unusable, which spares two platform
// calls in the usual case. Both are needed, so either one failing gives no result.
std::optional<p::Rect> read_frame(p::Accessibility& axs, const p::Element& element) {
  const AttributeRead frame = read_attribute(axs, element, "AXFrame");
  if (frame.ok()) {
    if (auto r = frame_of(&*frame.value, nullptr, nullptr)) return r;
  }
  const AttributeRead position = read_attribute(axs, element, "AXPosition");
  if (!position.ok()) return std::nullopt;
  const AttributeRead size = read_attribute(axs, element, "AXSize");
  if (!size.ok()) return std::nullopt;
  return frame_of(nullptr, &*position.value, &*size.value);
}

// An empty optional means the names could not be read, which is not the same as an element with no
// attributes; is_attribute_settable relies on the difference.
std::optional<std::vector<std::string>> copy_attribute_names(p::Accessibility& axs,
                                                             const p::Element& element) {
  p::CopyNamesResult r = axs.copy_attribute_names(element);
  if (r.error != ax::kSuccess) return std::nullopt;
  return std::move(r.names);
}

Tri is_attribute_settable(p::Accessibility& axs, const p::Element& element, std::string_view attribute,
                          const std::optional<std::vector<std::string>>& attribute_names) {
  // Without a list of names nothing can be said. With one, an attribute that is not in it is
  // reported as not settable without asking the platform.
  if (!attribute_names) return Tri::Unknown;
  if (std::find(attribute_names->begin(), attribute_names->end(), attribute) == attribute_names->end()) {
    return Tri::False;
  }
  const p::SettableResult r = axs.is_attribute_settable(element, attribute);
  if (r.error != ax::kSuccess) return Tri::Unknown;
  return r.settable ? Tri::True : Tri::False;
}

BatchRead read_attributes_batch(p::Accessibility& axs, const p::Element& element,
                                std::span<const std::string> attributes) {
  BatchRead out;
  p::CopyMultipleResult r = axs.copy_multiple_attribute_values(element, attributes);
  // A platform that does not implement the batch call is expected, so it gets no call diagnostic
  // and simply leads to single reads.
  if (r.error != ax::kSuccess && r.error != ax::kNotImplemented) {
    out.diagnostics.push_back(batch_diagnostic("call", status_name(r.error)));
  }
  if (!r.values) {
    out.diagnostics.push_back(batch_diagnostic("result", "null_array"));
  } else if (r.values->size() != attributes.size()) {
    out.diagnostics.push_back(batch_diagnostic("result", "slot_count_mismatch"));
  }
  // All three conditions are needed: with five names and four slots, for instance, there is no
  // telling which name lost its slot, so the whole reply is dropped and each name is read on its
  // own.
  if (r.error == ax::kSuccess && r.values && r.values->size() == attributes.size()) {
    read_slots(out, attributes, *r.values);
  } else {
    read_singly(axs, element, out, attributes);
  }
  return out;
}

// Collects the children in the order given, without duplicates. The complete flag tells the caller
// whether the list can be taken as whole.
ChildrenRead read_children(p::Accessibility& axs, const p::Element& element, std::string_view role) {
  ChildrenRead out;
  const AttributeRead r = read_attribute(axs, element, "AXChildren");
  const p::Array* array = r.ok() ? r.value->get<p::Array>() : nullptr;
  if (r.ok() && array == nullptr) {
    out.diagnostics.push_back(slot_diagnostic("AXChildren", "slot", "not_array"));
    out.complete = false;
  } else if (!r.ok()) {
    out.diagnostics.push_back(slot_diagnostic("AXChildren", "slot", r.status));
    // An element that has no AXChildren simply has no children, so the list still counts as
    // complete; any other error means that some may be missing.
    out.complete = r.absent();
  }
  if (array != nullptr) {
    for (const auto& item : array->items) {
      const p::Element* child = item ? item->get<p::Element>() : nullptr;
      if (child == nullptr || !*child) {
        // A null entry is skipped and noted, but does not change the complete flag.
        out.diagnostics.push_back(slot_diagnostic("AXChildren", "array", "null_child_pointer"));
      } else if (!contains(out.children, *child)) {
        out.children.push_back(*child);
      }
    }
  }
  if (role != "AXScrollArea" && role != "AXScrollBar") return out;
  for (const std::string_view name : kScrollFallbackAttributes) {
    const AttributeRead part = read_attribute(axs, element, name);
    if (!part.ok()) {
      out.diagnostics.push_back(slot_diagnostic(name, "child_fallback", part.status));
      // A scroll area without, say, a vertical bar is normal; only a real read failure makes the
      // list incomplete.
      if (!part.absent()) out.complete = false;
      continue;
    }
    const p::Element* child = part.value->get<p::Element>();
    // Parts already listed in AXChildren are not added twice, and a value that is not an element
    // is passed over without a diagnostic.
    if (child != nullptr && *child && !contains(out.children, *child)) out.children.push_back(*child);
  }
  return out;
}

}  // namespace cua::semantic
