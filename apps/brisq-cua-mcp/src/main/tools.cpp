#include "tools.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace mcp {
namespace {

namespace a = cua::actions;
namespace p = cua::platform;
using Json = nlohmann::json;
template <class T>
using Read = std::expected<T, std::string>;

// Reads one call's arguments by name; every name must be one the tool knows.
class Args {
 public:
  explicit Args(const Json& j) : j_(j) {}

  Read<void> only(std::initializer_list<std::string_view> names) const {
    for (const auto& [name, _] : j_.items()) {
      if (std::ranges::find(names, name) == names.end()) return std::unexpected("unknown argument " + name);
    }
    return {};
  }
  [[nodiscard]] bool has(std::string_view name) const { return j_.contains(name); }

  Read<std::string> string(std::string_view name, bool may_be_empty = false) const {
    const auto it = j_.find(name);
    if (it == j_.end()) return std::unexpected("missing argument " + std::string(name));
    if (!it->is_string()) return std::unexpected(std::string(name) + " must be a string");
    auto s = it->get<std::string>();
    if (s.empty() && !may_be_empty) return std::unexpected(std::string(name) + " must not be empty");
    if (s.find('\0') != std::string::npos) return std::unexpected(std::string(name) + " must not contain NUL characters");
    return s;
  }
  Read<double> number(std::string_view name) const {
    const auto it = j_.find(name);
    if (it == j_.end()) return std::unexpected("missing argument " + std::string(name));
    if (!it->is_number() || !std::isfinite(it->get<double>())) {
      return std::unexpected(std::string(name) + " must be a number");
    }
    return it->get<double>();
  }
  Read<std::uint32_t> index(std::string_view name) const {
    const auto it = j_.find(name);
    if (it == j_.end()) return std::unexpected("missing argument " + std::string(name));
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(std::string(name) + " must be an element index (a whole number from 0)");
    }
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  }
  template <class T, std::size_t N>
  Read<T> choice(std::string_view name, const std::array<std::pair<std::string_view, T>, N>& table, T fallback) const {
    const auto it = j_.find(name);
    if (it == j_.end()) return fallback;
    const auto row = it->is_string() ? std::ranges::find(table, it->get<std::string>(), &std::pair<std::string_view, T>::first)
                                     : table.end();
    if (row == table.end()) {
      std::string names;
      for (const auto& [n, _] : table) names += (names.empty() ? "\"" : ", \"") + std::string(n) + "\"";
      return std::unexpected(std::string(name) + " must be one of " + names);
    }
    return row->second;
  }
  [[nodiscard]] const Json& at(std::string_view name) const { return j_.at(name); }

 private:
  const Json& j_;
};

constexpr std::array<std::pair<std::string_view, p::MouseButton>, 3> kButtons{
    {{"left", p::MouseButton::Left}, {"right", p::MouseButton::Right}, {"middle", p::MouseButton::Middle}}};
constexpr std::array<std::pair<std::string_view, p::Modifier>, 4> kModifiers{{{"cmd", p::Modifier::Command},
                                                                              {"ctrl", p::Modifier::Control},
                                                                              {"shift", p::Modifier::Shift},
                                                                              {"alt", p::Modifier::Option}}};
constexpr std::array<std::pair<std::string_view, a::Direction>, 4> kDirections{{{"up", a::Direction::Up},
                                                                                {"down", a::Direction::Down},
                                                                                {"left", a::Direction::Left},
                                                                                {"right", a::Direction::Right}}};
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kFormats{
    {{"text", "text"}, {"html", "html"}, {"markdown", "markdown"}}};

Read<a::ImagePoint> point(const Args& args, std::string_view x_name, std::string_view y_name) {
  const auto x = args.number(x_name);
  if (!x) return std::unexpected(x.error());
  const auto y = args.number(y_name);
  if (!y) return std::unexpected(y.error());
  return a::ImagePoint{*x, *y};
}

// element_index, or x and y of the model image.
Read<a::Target> target(const Args& args) {
  const bool by_index = args.has("element_index");
  const bool by_point = args.has("x") || args.has("y");
  if (by_index == by_point) return std::unexpected(std::string("give either element_index or x and y"));
  if (by_index) {
    const auto index = args.index("element_index");
    if (!index) return std::unexpected(index.error());
    return a::Target(*index);
  }
  const auto at = point(args, "x", "y");
  if (!at) return std::unexpected(at.error());
  return a::Target(*at);
}

Read<std::vector<p::Modifier>> modifiers(const Args& args) {
  std::vector<p::Modifier> out;
  if (!args.has("modifiers")) return out;
  const Json& list = args.at("modifiers");
  const auto wrong = std::unexpected(std::string(R"(modifiers must be an array of "cmd", "ctrl", "shift", "alt")"));
  if (!list.is_array() || list.size() > kModifiers.size()) return wrong;
  for (const auto& m : list) {
    const auto row = m.is_string() ? std::ranges::find(kModifiers, m.get<std::string>(),
                                                      &std::pair<std::string_view, p::Modifier>::first)
                                   : kModifiers.end();
    if (row == kModifiers.end()) return wrong;
    out.push_back(row->second);
  }
  return out;
}

// ---- one reader per action ---------------------------------------------------

Read<a::Action> read_click(const Args& args) {
  if (auto ok = args.only({"app", "element_index", "x", "y", "button", "click_count", "modifiers"}); !ok) {
    return std::unexpected(ok.error());
  }
  a::Click click;
  auto t = target(args);
  if (!t) return std::unexpected(t.error());
  click.target = *t;
  auto button = args.choice("button", kButtons, p::MouseButton::Left);
  if (!button) return std::unexpected(button.error());
  click.button = *button;
  if (args.has("click_count")) {
    const Json& n = args.at("click_count");
    if (!n.is_number_integer() || n.get<std::int64_t>() < 1 || n.get<std::int64_t>() > 3) {
      return std::unexpected(std::string("click_count must be 1, 2 or 3"));
    }
    click.count = static_cast<int>(n.get<std::int64_t>());
  }
  auto held = modifiers(args);
  if (!held) return std::unexpected(held.error());
  click.modifiers = std::move(*held);
  return click;
}

Read<a::Action> read_type_text(const Args& args) {
  if (auto ok = args.only({"app", "text"}); !ok) return std::unexpected(ok.error());
  auto text = args.string("text");
  if (!text) return std::unexpected(text.error());
  return a::TypeText{std::move(*text)};
}

Read<a::Action> read_press_key(const Args& args) {
  if (auto ok = args.only({"app", "key"}); !ok) return std::unexpected(ok.error());
  auto key = args.string("key");
  if (!key) return std::unexpected(key.error());
  if (auto parsed = a::parse_key(*key); !parsed) return std::unexpected(parsed.error());
  return a::PressKey{std::move(*key)};
}

Read<a::Action> read_set_value(const Args& args) {
  if (auto ok = args.only({"app", "element_index", "value"}); !ok) return std::unexpected(ok.error());
  auto index = args.index("element_index");
  if (!index) return std::unexpected(index.error());
  auto value = args.string("value", true);
  if (!value) return std::unexpected(value.error());
  return a::SetValue{*index, std::move(*value)};
}

Read<a::Action> read_secondary_action(const Args& args) {
  if (auto ok = args.only({"app", "element_index", "action"}); !ok) return std::unexpected(ok.error());
  auto index = args.index("element_index");
  if (!index) return std::unexpected(index.error());
  auto name = args.string("action");
  if (!name) return std::unexpected(name.error());
  return a::SecondaryAction{*index, std::move(*name)};
}

Read<a::Action> read_scroll(const Args& args) {
  if (auto ok = args.only({"app", "element_index", "x", "y", "direction", "pages"}); !ok) {
    return std::unexpected(ok.error());
  }
  a::Scroll scroll;
  auto t = target(args);
  if (!t) return std::unexpected(t.error());
  scroll.target = *t;
  if (!args.has("direction")) return std::unexpected(std::string("missing argument direction"));
  auto direction = args.choice("direction", kDirections, a::Direction::Down);
  if (!direction) return std::unexpected(direction.error());
  scroll.direction = *direction;
  if (args.has("pages")) {
    auto pages = args.number("pages");
    if (!pages || !(*pages > 0) || *pages > a::kMaxScrollPages) {
      return std::unexpected(std::string("pages must be a number above 0 and at most 100"));
    }
    scroll.pages = *pages;
  }
  return scroll;
}

Read<a::Action> read_drag(const Args& args) {
  if (auto ok = args.only({"app", "from_x", "from_y", "to_x", "to_y"}); !ok) return std::unexpected(ok.error());
  auto from = point(args, "from_x", "from_y");
  if (!from) return std::unexpected(from.error());
  auto to = point(args, "to_x", "to_y");
  if (!to) return std::unexpected(to.error());
  return a::Drag{*from, *to};
}

Read<a::Action> read_paste(const Args& args) {
  if (auto ok = args.only({"app", "text", "format"}); !ok) return std::unexpected(ok.error());
  auto text = args.string("text");
  if (!text) return std::unexpected(text.error());
  auto format = args.choice("format", kFormats, std::string_view("text"));
  if (!format) return std::unexpected(format.error());
  return a::Paste{std::move(*text), std::string(*format)};
}

using Reader = Read<a::Action> (*)(const Args&);

struct Tool {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  std::string_view properties;  // JSON object of the input schema's properties
  std::string_view required;    // JSON array
  Reader reader;                // none for the two observing tools
};

constexpr std::string_view kApp = R"("app":{"type":"string","description":"Bundle identifier, desktop-entry id or name of the application"})";
constexpr std::string_view kIndex = R"("element_index":{"type":"integer","minimum":0,"description":"Index of an element in the application's last observation"})";
constexpr std::string_view kPoint = R"("x":{"type":"number","minimum":0,"description":"Horizontal position in the last observation's image, in pixels"},"y":{"type":"number","minimum":0,"description":"Vertical position in the last observation's image, in pixels"})";

// clang-format off
const std::array<Tool, 10> kTools{{
    {"list_apps", "List applications",
     "The applications on this desktop: running ones first, then installed ones by recent use.",
     "{}", "[]", nullptr},
    {"get_app_state", "Observe an application",
     "Observes the application's front window: an image of it and its accessibility tree as text, one element per "
     "line with its index. Indexes stay the same for as long as the element exists. Call it before acting on an "
     "application, and again whenever an action says to observe again.",
     "{$APP}", R"(["app"])", nullptr},
    {"click", "Click",
     "Clicks an element of the last observation (by element_index) or a point of its image (x, y). A plain left "
     "click on a pressable element is done through the accessibility layer, without moving the user's pointer.",
     R"({$APP,$INDEX,$POINT,"button":{"type":"string","enum":["left","right","middle"],"default":"left"},"click_count":{"type":"integer","minimum":1,"maximum":3,"default":1},"modifiers":{"type":"array","items":{"type":"string","enum":["cmd","ctrl","shift","alt"]}}})",
     R"(["app"])", read_click},
    {"type_text", "Type text", "Types text into the application's focused element.",
     R"({$APP,"text":{"type":"string"}})", R"(["app","text"])", read_type_text},
    {"press_key", "Press a key",
     "Presses a key or combination in the application, such as \"Return\", \"ctrl+s\", \"shift+Tab\" or \"cmd+a\".",
     R"({$APP,"key":{"type":"string"}})", R"(["app","key"])", read_press_key},
    {"set_value", "Set a value",
     "Sets the value of a settable element (a text field, slider or stepper) of the last observation.",
     R"({$APP,$INDEX,"value":{"type":"string"}})", R"(["app","element_index","value"])", read_set_value},
    {"perform_secondary_action", "Perform a secondary action",
     "Performs one of the secondary actions the last observation lists for an element, by the name it shows "
     "(\"Increment\", \"Show Menu\", \"Scroll Down\", ...).",
     R"({$APP,$INDEX,"action":{"type":"string"}})", R"(["app","element_index","action"])", read_secondary_action},
    {"scroll", "Scroll", "Scrolls the element (or the point of the image) by a number of pages.",
     R"({$APP,$INDEX,$POINT,"direction":{"type":"string","enum":["up","down","left","right"]},"pages":{"type":"number","exclusiveMinimum":0,"maximum":100,"default":1}})",
     R"(["app","direction"])", read_scroll},
    {"drag", "Drag", "Drags with the left button from one point of the last observation's image to another.",
     R"({$APP,"from_x":{"type":"number","minimum":0},"from_y":{"type":"number","minimum":0},"to_x":{"type":"number","minimum":0},"to_y":{"type":"number","minimum":0}})",
     R"(["app","from_x","from_y","to_x","to_y"])", read_drag},
    {"paste", "Paste",
     "Pastes text, HTML or Markdown into the application's focused element; the user's clipboard is put back as "
     "it was afterwards.",
     R"({$APP,"text":{"type":"string"},"format":{"type":"string","enum":["text","html","markdown"],"default":"text"}})",
     R"(["app","text"])", read_paste},
}};
// clang-format on

constexpr std::string_view kActionOutput =
    R"({"type":"object","properties":{"path":{"type":"string","enum":["accessibility","input"]},"revision":{"type":"string","description":"Revision of the verifying observation"},"changed":{"type":"boolean"}},"required":["path","revision","changed"]})";
constexpr std::string_view kStateOutput =
    R"({"type":"object","properties":{"app":{"type":"string"},"revision":{"type":"string"},"width":{"type":"integer"},"height":{"type":"integer"},"elapsed_ms":{"type":"integer"}},"required":["app","revision","width","height","elapsed_ms"]})";

std::string expand(std::string_view text) {
  std::string out(text);
  for (const auto& [name, value] : {std::pair{std::string_view("$APP"), kApp}, std::pair{std::string_view("$INDEX"), kIndex},
                                    std::pair{std::string_view("$POINT"), kPoint}}) {
    for (std::size_t at = out.find(name); at != std::string::npos; at = out.find(name, at + value.size())) {
      out.replace(at, name.size(), value);
    }
  }
  return out;
}

Json tool_json(const Tool& t) {
  Json schema{{"type", "object"},
              {"properties", Json::parse(expand(t.properties))},
              {"required", Json::parse(t.required)},
              {"additionalProperties", false}};
  const bool observes = t.reader == nullptr;
  Json tool{{"name", t.name}, {"title", t.title}, {"description", t.description}, {"inputSchema", std::move(schema)},
            {"annotations", {{"readOnlyHint", observes}, {"openWorldHint", false}}}};
  if (t.name != "list_apps") tool["outputSchema"] = Json::parse(observes ? kStateOutput : kActionOutput);
  return tool;
}

const Tool* find_tool(std::string_view name) {
  const auto it = std::ranges::find(kTools, name, &Tool::name);
  return it == kTools.end() ? nullptr : &*it;
}

}  // namespace

const Json& tool_list() {
  static const Json list = [] {
    Json tools = Json::array();
    for (const auto& t : kTools) tools.push_back(tool_json(t));
    return Json{{"tools", std::move(tools)}};
  }();
  return list;
}

bool is_tool(std::string_view name) { return find_tool(name) != nullptr; }

std::expected<ToolCall, std::string> read_call(std::string_view name, const Json& arguments) {
  const Tool* tool = find_tool(name);
  if (tool == nullptr) return std::unexpected("unknown tool " + std::string(name));
  if (!arguments.is_object()) return std::unexpected(std::string("arguments must be an object"));
  const Args args(arguments);
  if (name == "list_apps") {
    if (auto ok = args.only({}); !ok) return std::unexpected(ok.error());
    return ToolCall{{}, ListApps{}};
  }
  auto app = args.string("app");
  if (!app) return std::unexpected(app.error());
  if (tool->reader == nullptr) {
    if (auto ok = args.only({"app"}); !ok) return std::unexpected(ok.error());
    return ToolCall{std::move(*app), GetAppState{}};
  }
  auto action = tool->reader(args);
  if (!action) return std::unexpected(action.error());
  return ToolCall{std::move(*app), std::move(*action)};
}

}  // namespace mcp
