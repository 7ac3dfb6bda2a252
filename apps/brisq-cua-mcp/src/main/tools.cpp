/*
 * Turns a tool's name and JSON arguments into a checked ToolCall, and renders the tools/list
 * answer from the same table. Each entry of tools() declares its arguments as Arg values:
 * schema_of writes them out as JSON schema, and read_values checks a call against them. read_call
 * looks the tool up, has its arguments checked, and passes the resulting Values to the tool's
 * builder, which makes the action. Builders do not test types again, so they may run only on
 * Values that read_values returned. The first failure ends the reading, and its text goes back to
 * the caller as the error. The tables are function-local statics, built on first use and constant
 * from then on.
 */
#include "tools.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>

namespace mcp {
namespace {

namespace a = cua::actions;
namespace p = cua::platform;
using Json = nlohmann::json;
template <class T>
using Read = std::expected<T, std::string>;

// ---- arguments as data: each is declared once, and both the input schema and
// the reading of a call come from that declaration -----------------------------

enum class Type : std::uint8_t {
  String,      // text without NUL characters
  Number,      // a finite number
  Index,       // an element index: a whole number from 0 that fits 32 bits
  Integer,     // a whole number
  Choice,      // one of `choices`
  ChoiceList,  // an array of distinct-or-not `choices`, at most as many as there are
};

// One end of a range. An exclusive bound leaves its own value out: Bound{0, true} as a minimum
// refuses 0 but takes 0.1.
struct Bound {
  double value;
  bool exclusive = false;
};

// Holds views and a span, not copies, so what they point at must outlive the table. Literals, the
// constexpr arrays and the static vector of format_names() do.
struct Arg {
  std::string_view name;
  Type type;
  bool required = false;
  std::string_view description = {};
  std::span<const std::string_view> choices = {};
  std::optional<Bound> minimum = {};
  std::optional<Bound> maximum = {};
  bool may_be_empty = false;           // a string that may be ""
  // Shown in the schema only: read_values puts nothing into Values for an argument left out, so
  // the default that takes effect is the one in the action's own type, and the two must agree.
  // Being JSON text, a string needs its own quotes, as in "left".
  std::string_view fallback = {};      // the schema's default, as JSON text
  std::string_view must_be = {};       // what a value out of bounds is told it must be
};

// The values of one call, each checked against its declaration.
class Values {
 public:
  // False for an optional argument the call left out. The readers below throw std::out_of_range
  // for such a name, so a builder asks here first unless the argument is required.
  [[nodiscard]] bool has(std::string_view name) const { return values_.contains(std::string(name)); }
  [[nodiscard]] const Json& at(std::string_view name) const { return values_.at(std::string(name)); }
  [[nodiscard]] std::string text(std::string_view name) const { return at(name).get<std::string>(); }
  [[nodiscard]] double number(std::string_view name) const { return at(name).get<double>(); }
  [[nodiscard]] std::uint32_t index(std::string_view name) const {
    // The narrowing loses nothing, because check() lets an Index through only when it fits 32
    // bits.
    return static_cast<std::uint32_t>(at(name).get<std::uint64_t>());
  }
  // The position of a choice in its declaration's list.
  [[nodiscard]] std::size_t choice(std::string_view name) const { return chosen_.at(std::string(name)).front(); }
  // Positions in the order the call gave them, repeats included; empty when the call gave an empty
  // array.
  [[nodiscard]] const std::vector<std::size_t>& choices(std::string_view name) const {
    return chosen_.at(std::string(name));
  }

  void keep(const std::string& name, const Json& value) { values_[name] = value; }
  void keep_choices(const std::string& name, std::vector<std::size_t> positions) {
    chosen_[name] = std::move(positions);
  }

 private:
  std::map<std::string, Json> values_;
  // Filled for Choice and ChoiceList only, beside the raw value in values_. A Choice stores
  // exactly one position, which is what makes front() in choice() valid; a ChoiceList may store
  // none.
  std::map<std::string, std::vector<std::size_t>> chosen_;
};

std::string quoted_list(std::span<const std::string_view> names) {
  std::string out;
  for (const auto n : names) out += (out.empty() ? "\"" : ", \"") + std::string(n) + "\"";
  return out;
}

// The comparisons are negated so that a NaN fails a bound instead of passing it. An argument
// without bounds accepts every value.
bool within(const Arg& arg, double v) {
  if (arg.minimum && (arg.minimum->exclusive ? !(v > arg.minimum->value) : !(v >= arg.minimum->value))) return false;
  if (arg.maximum && (arg.maximum->exclusive ? !(v < arg.maximum->value) : !(v <= arg.maximum->value))) return false;
  return true;
}

// Matches the exact spelling, case included: "right" among the button names gives 1, "Right" gives
// nothing. The type test comes first because get<std::string>() throws on a value that is no
// string.
std::optional<std::size_t> position(const Arg& arg, const Json& v) {
  if (!v.is_string()) return std::nullopt;
  const auto found = std::ranges::find(arg.choices, v.get<std::string>());
  if (found == arg.choices.end()) return std::nullopt;
  return static_cast<std::size_t>(found - arg.choices.begin());
}

// One value against its declaration; the error is the message for the model.
Read<void> check(const Arg& arg, const Json& v, Values& out) {
  const std::string name(arg.name);
  // The argument's own wording wins for a wrong type as well as for a value out of range: x given
  // as "5" or as -1 is answered with "x must be a number from 0" both times.
  auto must_be = [&](std::string_view fallback) {
    return std::unexpected(name + " must be " + std::string(arg.must_be.empty() ? fallback : arg.must_be));
  };
  switch (arg.type) {
    case Type::String: {
      if (!v.is_string()) return std::unexpected(name + " must be a string");
      const auto& s = v.get_ref<const std::string&>();
      if (s.empty() && !arg.may_be_empty) return std::unexpected(name + " must not be empty");
      // JSON can carry a NUL as an escape, and whatever takes the text as a C string would stop
      // there.
      if (s.find('\0') != std::string::npos) return std::unexpected(name + " must not contain NUL characters");
      break;
    }
    case Type::Number:
      if (!v.is_number() || !std::isfinite(v.get<double>())) return must_be("a number");
      if (!within(arg, v.get<double>())) return must_be("a number");
      break;
    case Type::Index:
      // The JSON parser stores a whole number without a sign as unsigned, so -1 and 3.0 are both
      // refused here. The largest index accepted is 4294967295.
      if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        return must_be("an element index (a whole number from 0)");
      }
      break;
    case Type::Integer:
      // The number must be written as a whole one: 2 passes, 2.0 is kept as a floating value and
      // does not. An unsigned value beyond the int64 range turns negative in the conversion and so
      // fails a minimum of 1.
      if (!v.is_number_integer() || !within(arg, static_cast<double>(v.get<std::int64_t>()))) {
        return must_be("a whole number");
      }
      break;
    case Type::Choice: {
      const auto at = position(arg, v);
      if (!at) return std::unexpected(name + " must be one of " + quoted_list(arg.choices));
      out.keep_choices(name, {*at});
      break;
    }
    case Type::ChoiceList: {
      auto wrong = [&] { return std::unexpected(name + " must be an array of " + quoted_list(arg.choices)); };
      // The cap bounds the length without asking for distinct items: ["ctrl", "ctrl"] passes and
      // is kept as positions 1 and 1. An empty array passes too.
      if (!v.is_array() || v.size() > arg.choices.size()) return wrong();
      std::vector<std::size_t> chosen;
      for (const auto& item : v) {
        const auto at = position(arg, item);
        if (!at) return wrong();
        chosen.push_back(*at);
      }
      out.keep_choices(name, std::move(chosen));
      break;
    }
  }
  // Reached only by a value its case accepted. Choices are kept here as well as by position, so
  // has() finds them and build_paste can read the format as text.
  out.keep(name, v);
  return {};
}

// Every argument the tool declares, in declaration order, and no other.
Read<Values> read_values(std::span<const Arg> args, const Json& given) {
  // Unknown names are looked for before missing ones, so a misspelling is reported as itself:
  // {"ap": "x"} gives "unknown argument ap", not "missing argument app".
  for (const auto& [name, _] : given.items()) {
    if (std::ranges::find(args, name, &Arg::name) == args.end()) return std::unexpected("unknown argument " + name);
  }
  Values values;
  for (const Arg& arg : args) {
    const auto it = given.find(arg.name);
    // Only an absent name counts as left out. An explicit null is found here and then fails its
    // type check, even for an optional argument.
    if (it == given.end()) {
      if (arg.required) return std::unexpected("missing argument " + std::string(arg.name));
      continue;
    }
    if (auto ok = check(arg, *it, values); !ok) return std::unexpected(ok.error());
  }
  return values;
}

// A whole bound is written as an integer, so 3.0 appears in the schema as 3, while 0.5 would stay
// as it is.
Json bound_json(const Bound& b) { return b.value == std::floor(b.value) ? Json(std::int64_t(b.value)) : Json(b.value); }

Json schema_of(const Arg& arg) {
  Json s = Json::object();
  switch (arg.type) {
    case Type::String: s["type"] = "string"; break;
    case Type::Number: s["type"] = "number"; break;
    case Type::Index: s = {{"type", "integer"}, {"minimum", 0}}; break;
    case Type::Integer: s["type"] = "integer"; break;
    case Type::Choice: s = {{"type", "string"}, {"enum", arg.choices}}; break;
    case Type::ChoiceList: s = {{"type", "array"}, {"items", {{"type", "string"}, {"enum", arg.choices}}}}; break;
  }
  // The bounds, default and description are added after the switch because some of its cases
  // replace the whole object, which would drop keys set earlier.
  if (arg.minimum) s[arg.minimum->exclusive ? "exclusiveMinimum" : "minimum"] = bound_json(*arg.minimum);
  if (arg.maximum) s[arg.maximum->exclusive ? "exclusiveMaximum" : "maximum"] = bound_json(*arg.maximum);
  // Parsing throws on text that is not valid JSON, so a fallback with a mistake in it breaks the
  // building of the whole tool list.
  if (!arg.fallback.empty()) s["default"] = Json::parse(arg.fallback);
  if (!arg.description.empty()) s["description"] = arg.description;
  return s;
}

// ---- the vocabularies the arguments choose from ---------------------------------

constexpr std::array<std::string_view, 3> kButtonNames{"left", "right", "middle"};
// Runs parallel to kButtonNames: the position found by name indexes this array, so both must keep
// the same order and length. "right" is at 1 and gives MouseButton::Right.
constexpr std::array<p::MouseButton, 3> kButtons{p::MouseButton::Left, p::MouseButton::Right, p::MouseButton::Middle};
constexpr std::array<std::string_view, 4> kModifierNames{"cmd", "ctrl", "shift", "alt"};
// Paired by position with kModifierNames, where "cmd" selects Command and "alt" selects Option.
constexpr std::array<p::Modifier, 4> kModifiers{p::Modifier::Command, p::Modifier::Control, p::Modifier::Shift,
                                                p::Modifier::Option};
constexpr std::array<std::string_view, 4> kDirectionNames{"up", "down", "left", "right"};
// Paired by position with kDirectionNames; a change of order in one alone would scroll the wrong
// way.
constexpr std::array<a::Direction, 4> kDirections{a::Direction::Up, a::Direction::Down, a::Direction::Left,
                                                  a::Direction::Right};
// The vector is static because the paste tool's Arg keeps only a span over it.
const std::vector<std::string_view>& format_names() {
  static const std::vector<std::string_view> names = a::paste_format_names();
  return names;
}

// ---- the arguments ------------------------------------------------------------

constexpr Arg kApp{.name = "app",
                   .type = Type::String,
                   .required = true,
                   .description = "Bundle identifier, desktop-entry id or name of the application"};
// Optional, since click and scroll accept a point instead; target() sees to it that one of the two
// is given.
constexpr Arg kIndex{.name = "element_index",
                     .type = Type::Index,
                     .description = "Index of an element in the application's last observation"};
// Only the lower end is checked, as the size of the image is not known here.
constexpr Arg kX{.name = "x",
                 .type = Type::Number,
                 .description = "Horizontal position in the last observation's image, in pixels",
                 .minimum = Bound{0},
                 .must_be = "a number from 0"};
constexpr Arg kY{.name = "y",
                 .type = Type::Number,
                 .description = "Vertical position in the last observation's image, in pixels",
                 .minimum = Bound{0},
                 .must_be = "a number from 0"};

// Changes its own copy, so kIndex stays optional for the tools that use it directly.
constexpr Arg required(Arg arg) {
  arg.required = true;
  return arg;
}
// may_be_empty stays false, so an empty text, key or action name is refused.
constexpr Arg string_arg(std::string_view name) { return {.name = name, .type = Type::String, .required = true}; }
constexpr Arg point_arg(std::string_view name) {
  return {.name = name, .type = Type::Number, .required = true, .minimum = Bound{0}, .must_be = "a number from 0"};
}

// ---- one builder per action, from values already checked ---------------------

a::ImagePoint point(const Values& v, std::string_view x, std::string_view y) { return {v.number(x), v.number(y)}; }

// element_index, or x and y of the model image.
Read<a::Target> target(const Values& v) {
  const bool by_index = v.has("element_index");
  const bool by_point = v.has("x") || v.has("y");
  // Equal means that both ways were used or neither: {} and {"element_index": 4, "x": 10} are
  // refused alike. A lone x counts as a point and gets past this test.
  if (by_index == by_point) return std::unexpected(std::string("give either element_index or x and y"));
  if (by_index) return a::Target(v.index("element_index"));
  // At least one axis is present by now, so this names the other: x without y gives "missing
  // argument y".
  for (const std::string_view axis : {"x", "y"}) {
    if (!v.has(axis)) return std::unexpected("missing argument " + std::string(axis));
  }
  return a::Target(point(v, "x", "y"));
}

Read<a::Action> build_click(const Values& v) {
  a::Click click;
  auto t = target(v);
  if (!t) return std::unexpected(t.error());
  click.target = *t;
  // Each optional argument is copied only when given; otherwise the field keeps the value a::Click
  // starts with.
  if (v.has("button")) click.button = kButtons[v.choice("button")];
  if (v.has("click_count")) click.count = static_cast<int>(v.at("click_count").get<std::int64_t>());
  if (v.has("modifiers")) {
    for (const std::size_t m : v.choices("modifiers")) click.modifiers.push_back(kModifiers[m]);
  }
  return click;
}

Read<a::Action> build_type_text(const Values& v) { return a::TypeText{v.text("text")}; }

Read<a::Action> build_press_key(const Values& v) {
  const std::string key = v.text("key");
  // Parsed only to refuse a bad combination while the call is still being read. The parsed form is
  // dropped and the action carries the text itself.
  if (auto combo = a::parse_key(key); !combo) return std::unexpected(combo.error());
  return a::PressKey{key};
}

Read<a::Action> build_set_value(const Values& v) { return a::SetValue{v.index("element_index"), v.text("value")}; }

Read<a::Action> build_secondary_action(const Values& v) {
  return a::SecondaryAction{v.index("element_index"), v.text("action")};
}

Read<a::Action> build_scroll(const Values& v) {
  a::Scroll scroll;
  auto t = target(v);
  if (!t) return std::unexpected(t.error());
  scroll.target = *t;
  // Read without has() because direction is a required argument; pages below is optional and has
  // to be asked for.
  scroll.direction = kDirections[v.choice("direction")];
  if (v.has("pages")) scroll.pages = v.number("pages");
  return scroll;
}

Read<a::Action> build_drag(const Values& v) { return a::Drag{point(v, "from_x", "from_y"), point(v, "to_x", "to_y")}; }

Read<a::Action> build_paste(const Values& v) {
  a::Paste paste{v.text("text")};
  // Dereferenced without a test because check() has already matched the name against
  // format_names(). This relies on paste_format() knowing every name that paste_format_names()
  // lists.
  if (v.has("format")) paste.format = *a::paste_format(v.text("format"));
  return paste;
}

using Builder = Read<a::Action> (*)(const Values&);

// A null build marks a tool that observes: read_call then makes the request itself, and tool_json
// gives the tool a true readOnlyHint.
struct Tool {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  std::vector<Arg> args;
  Builder build;  // none for the two observing tools
};

// The language makes this first-use construction thread-safe, and the vector does not change
// afterwards, so the pointers find_tool() returns stay valid.
const std::vector<Tool>& tools() {
  static const std::vector<Tool> table = [] {
    std::vector<Tool> t;
    // Declares no arguments, so any that is given is refused as unknown. It is the one tool
    // without an app, which read_call has to allow for.
    t.push_back({"list_apps", "List applications",
                 "The applications on this desktop: running ones first, then installed ones by recent use.",
                 {},
                 nullptr});
    t.push_back({"get_app_state", "Observe an application",
                 "Observes the application's window with the focus (a dialog when one is open): an image of it and "
                 "its accessibility tree as text, one element per line with its index, after a line naming its other "
                 "windows. Indexes stay the same for as long as the element exists. Call it before acting on an "
                 "application, and again whenever an action says to observe again.",
                 {kApp,
                  {.name = "window",
                   .type = Type::String,
                   .description = "Title of another of the application's windows, as an observation names it"}},
                 nullptr});
    // The schema requires only app. That a click needs either element_index or both x and y is not
    // expressed there, and a call that breaks this rule gets its message from target().
    t.push_back(
        {"click", "Click",
         "Clicks an element of the last observation (by element_index) or a point of its image (x, y). A plain left "
         "click on a pressable element is done through the accessibility layer, without moving the user's pointer.",
         {kApp, kIndex, kX, kY, {.name = "button", .type = Type::Choice, .choices = kButtonNames, .fallback = R"("left")"},
          {.name = "click_count",
           .type = Type::Integer,
           .minimum = Bound{1},
           .maximum = Bound{3},
           .fallback = "1",
           .must_be = "1, 2 or 3"},
          {.name = "modifiers", .type = Type::ChoiceList, .choices = kModifierNames}},
         build_click});
    t.push_back({"type_text", "Type text", "Types text into the application's focused element.",
                 {kApp, string_arg("text")}, build_type_text});
    t.push_back({"press_key", "Press a key",
                 "Presses a key or combination in the application, such as \"Return\", \"ctrl+s\", \"shift+Tab\" or "
                 "\"cmd+a\".",
                 {kApp, string_arg("key")},
                 build_press_key});
    // The value may be "", unlike other strings, so that a field can be set to empty text.
    t.push_back({"set_value", "Set a value",
                 "Sets the value of a settable element (a text field, slider or stepper) of the last observation.",
                 {kApp, required(kIndex), {.name = "value", .type = Type::String, .required = true, .may_be_empty = true}},
                 build_set_value});
    t.push_back({"perform_secondary_action", "Perform a secondary action",
                 "Performs one of the secondary actions the last observation lists for an element, by the name it "
                 "shows (\"Increment\", \"Show Menu\", \"Scroll Down\", ...).",
                 {kApp, required(kIndex), string_arg("action")},
                 build_secondary_action});
    // The must_be text spells out the upper limit, so it has to be kept in step with
    // a::kMaxScrollPages. The lower end is exclusive: 0 pages is refused, 0.5 is accepted.
    t.push_back({"scroll", "Scroll", "Scrolls the element (or the point of the image) by a number of pages.",
                 {kApp, kIndex, kX, kY,
                  {.name = "direction", .type = Type::Choice, .required = true, .choices = kDirectionNames},
                  {.name = "pages",
                   .type = Type::Number,
                   .minimum = Bound{0, true},
                   .maximum = Bound{a::kMaxScrollPages},
                   .fallback = "1",
                   .must_be = "a number above 0 and at most 100"}},
                 build_scroll});
    t.push_back({"drag", "Drag", "Drags with the left button from one point of the last observation's image to another.",
                 {kApp, point_arg("from_x"), point_arg("from_y"), point_arg("to_x"), point_arg("to_y")},
                 build_drag});
    t.push_back({"paste", "Paste",
                 "Pastes text, HTML or Markdown into the application's focused element; the user's clipboard is put "
                 "back as it was afterwards.",
                 {kApp, string_arg("text"),
                  {.name = "format", .type = Type::Choice, .choices = format_names(), .fallback = R"("text")"}},
                 build_paste});
    return t;
  }();
  return table;
}

// Stays text until tool_json parses it, so a slip in the JSON shows when the list is first built,
// not when compiling. A result must carry path, revision and changed; reasons may be left out.
constexpr std::string_view kActionOutput =
    R"({"type":"object","properties":{"path":{"type":"string","enum":["accessibility","input"]},"revision":{"type":"string","description":"Revision of the verifying observation"},"changed":{"type":"boolean"},"reasons":{"type":"array","items":{"type":"string"},"description":"Why the observation's metadata is incomplete"}},"required":["path","revision","changed"]})";
constexpr std::string_view kStateOutput =
    R"({"type":"object","properties":{"app":{"type":"string"},"revision":{"type":"string"},"width":{"type":"integer"},"height":{"type":"integer"},"elapsed_ms":{"type":"integer"},"reasons":{"type":"array","items":{"type":"string"},"description":"Why the observation's metadata is incomplete"}},"required":["app","revision","width","height","elapsed_ms"]})";

Json tool_json(const Tool& t) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const Arg& arg : t.args) {
    properties[std::string(arg.name)] = schema_of(arg);
    if (arg.required) required.push_back(arg.name);
  }
  // The ban on additional properties tells clients in advance what read_values enforces by
  // refusing unknown names.
  Json schema{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", std::move(required)},
              {"additionalProperties", false}};
  const bool observes = t.build == nullptr;
  Json tool{{"name", t.name}, {"title", t.title}, {"description", t.description}, {"inputSchema", std::move(schema)},
            {"annotations", {{"readOnlyHint", observes}, {"openWorldHint", false}}}};
  // MCP expects a tool with an output schema to answer with structured content that fits it;
  // list_apps declares none and is not bound by that.
  if (t.name != "list_apps") tool["outputSchema"] = Json::parse(observes ? kStateOutput : kActionOutput);
  return tool;
}

// Returns null for an unknown name, which is_tool() and read_call() both test for.
const Tool* find_tool(std::string_view name) {
  const auto& table = tools();
  const auto it = std::ranges::find(table, name, &Tool::name);
  return it == table.end() ? nullptr : &*it;
}

}  // namespace

// Built once, on the first call; the reference stays valid for the rest of the program.
const Json& tool_list() {
  static const Json list = [] {
    Json listed = Json::array();
    for (const auto& t : tools()) listed.push_back(tool_json(t));
    return Json{{"tools", std::move(listed)}};
  }();
  return list;
}

bool is_tool(std::string_view name) { return find_tool(name) != nullptr; }

std::expected<ToolCall, std::string> read_call(std::string_view name, const Json& arguments) {
  const Tool* tool = find_tool(name);
  if (tool == nullptr) return std::unexpected("unknown tool " + std::string(name));
  // Must come before read_values, which looks arguments up by name and needs an object for that.
  // Null is refused as well, so a call without arguments has to pass {}.
  if (!arguments.is_object()) return std::unexpected(std::string("arguments must be an object"));
  auto values = read_values(tool->args, arguments);
  if (!values) return std::unexpected(values.error());
  // Has to stand before the test for a null builder, which list_apps would also meet: reading its
  // app, which it does not declare, would throw.
  if (name == "list_apps") return ToolCall{{}, ListApps{}};
  if (tool->build == nullptr) {
    GetAppState observe;
    if (values->has("window")) observe.window = values->text("window");
    return ToolCall{values->text("app"), std::move(observe)};
  }
  auto action = tool->build(*values);
  if (!action) return std::unexpected(action.error());
  // app is certain to be present here, because every tool with a builder declares kApp, and kApp
  // is required.
  return ToolCall{values->text("app"), std::move(*action)};
}

}  // namespace mcp
