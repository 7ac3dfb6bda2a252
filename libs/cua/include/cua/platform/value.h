// Values that cross the platform boundary, shaped like the Core Foundation
// values the system's logic inspects. Every distinction the logic needs is kept:
// a null pointer (an empty std::optional<Value> where a value may be missing),
// CFNull, booleans, numbers, strings, URLs, dates, arrays, accessibility
// element references (identity equality and a hash), rect/point/size values
// and AXError values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace cua::platform {

// A backend's handle for one accessibility element. Two handles may denote the
// same element (CFEqual) without being the same object.
class ElementRef {
 public:
  virtual ~ElementRef() = default;
  [[nodiscard]] virtual bool same_element(const ElementRef& other) const = 0;
  [[nodiscard]] virtual std::size_t element_hash() const = 0;
};

// AXUIElementRef: shared ownership stands for retain/release.
class Element {
 public:
  Element() = default;
  explicit Element(std::shared_ptr<const ElementRef> ref) : ref_(std::move(ref)) {}

  [[nodiscard]] const ElementRef* ref() const { return ref_.get(); }
  [[nodiscard]] explicit operator bool() const { return ref_ != nullptr; }
  [[nodiscard]] std::size_t hash() const { return ref_ ? ref_->element_hash() : 0; }

  friend bool operator==(const Element& a, const Element& b) {
    if (!a.ref_ || !b.ref_) return a.ref_ == b.ref_;
    return a.ref_ == b.ref_ || a.ref_->same_element(*b.ref_);
  }

 private:
  std::shared_ptr<const ElementRef> ref_;
};

struct ElementHash {
  std::size_t operator()(const Element& e) const { return e.hash(); }
};

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};
// A CFRange of text: characters from `location`, `length` of them (AXSelectedTextRange).
struct Range {
  std::int64_t location = 0;
  std::int64_t length = 0;
  friend bool operator==(const Range&, const Range&) = default;
};
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct CFNull {
  friend bool operator==(CFNull, CFNull) { return true; }
};
struct Number {
  // CFNumber keeps whether it holds an integer or a float.
  std::variant<std::int64_t, double> value;
  friend bool operator==(const Number&, const Number&) = default;
};
struct Url {
  std::string text;  // the URL's string form
  friend bool operator==(const Url&, const Url&) = default;
};
struct Date {
  double absolute_time = 0;  // seconds since 2001-01-01 00:00:00 UTC
  friend bool operator==(const Date&, const Date&) = default;
};
// An AXValue of type kAXValueAXErrorType; code is empty when it cannot be decoded.
struct AXErrorValue {
  std::optional<std::int32_t> code;
  friend bool operator==(const AXErrorValue&, const AXErrorValue&) = default;
};
// Any other Core Foundation type (dictionaries, data, ranges...), by type name.
struct OtherValue {
  std::string type_name;
  friend bool operator==(const OtherValue&, const OtherValue&) = default;
};

struct Value;
// A CFArray. An empty optional is a null element pointer.
struct Array {
  std::vector<std::optional<Value>> items;
  friend bool operator==(const Array&, const Array&);
};

struct Value {
  std::variant<CFNull, bool, Number, std::string, Url, Date, Array, Element, Rect, Point, Size, Range,
               AXErrorValue, OtherValue>
      data;

  Value() = default;
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Value>)
  Value(T&& v) : data(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

  template <class T>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<T>(data);
  }
  template <class T>
  [[nodiscard]] const T* get() const {
    return std::get_if<T>(&data);
  }
  friend bool operator==(const Value&, const Value&) = default;
};

inline bool operator==(const Array& a, const Array& b) { return a.items == b.items; }

// Convenience constructors for the common cases.
inline Value integer_value(std::int64_t v) { return Value{Number{v}}; }
inline Value float_value(double v) { return Value{Number{v}}; }

}  // namespace cua::platform
