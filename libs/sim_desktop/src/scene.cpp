/*
 * Turns JSON text into a Scene and a Scene back into JSON, and finds applications and nodes inside
 * one. Parsing runs from parse_scene through scene_from_json to read_scene, which hands each
 * nested object to its own read function through a Reader that carries the JSON path for error
 * messages. A failed check throws SceneError deep in that recursion, and scene_from_json turns it
 * into an error string, so callers get either a whole Scene or a message. The writers mirror the
 * readers and leave out many fields that hold the value a reader would fall back to. A new field
 * therefore needs its key in the reader's list, a read, a write and matching defaults.
 */
#include "scene.h"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "cua/encoding.h"
#include "cua/time.h"

namespace sim {
namespace {

using nlohmann::json;

// Internal only: parse_scene turns it into an error value.
struct SceneError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A typed view of one JSON object together with its path from the root. Getters share one rule: an
// absent or null key yields the fallback or nullopt, while a present value of the wrong type
// throws with the full path.
class Reader {
 public:
  // Checking the type here lets the getters look up keys without testing it again, and it also
  // rejects non-object array elements passed on by each().
  Reader(const json& j, std::string path) : j_(j), path_(std::move(path)) {
    if (!j_.is_object()) fail("expected an object");
  }

  // Blames the object itself; fail_at takes a path so that a single key or array element can be
  // blamed instead.
  [[noreturn]] void fail(const std::string& what) const { throw SceneError(path_ + ": " + what); }
  [[noreturn]] static void fail_at(const std::string& path, const std::string& what) {
    throw SceneError(path + ": " + what);
  }
  // Keys of the root get no leading dot, so paths read like "applications[0].windows[2].frame".
  std::string at(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }
  // Treats an explicit null like a missing key, which is why "name": null is reported as missing
  // by required_str. The pointer refers into the document and is not a copy.
  const json* find(std::string_view key) const {
    const auto it = j_.find(key);
    return it == j_.end() || it->is_null() ? nullptr : &*it;
  }

  std::string str(std::string_view key, std::string fallback = {}) const {
    const json* v = find(key);
    if (v == nullptr) return fallback;
    if (!v->is_string()) fail_at(at(key), "expected a string");
    return v->get<std::string>();
  }
  // Only absence is an error: an empty string is accepted.
  std::string required_str(std::string_view key) const {
    if (find(key) == nullptr) fail_at(at(key), "missing");
    return str(key);
  }
  bool boolean(std::string_view key, bool fallback) const {
    const json* v = find(key);
    if (v == nullptr) return fallback;
    if (!v->is_boolean()) fail_at(at(key), "expected true or false");
    return v->get<bool>();
  }
  // Keeps "not given" apart from false. The key is known to be present by the time boolean() runs,
  // so the false passed to it is never the result.
  std::optional<bool> opt_bool(std::string_view key) const {
    if (find(key) == nullptr) return std::nullopt;
    return boolean(key, false);
  }
  double number(std::string_view key, double fallback) const {
    const json* v = find(key);
    if (v == nullptr) return fallback;
    if (!v->is_number()) fail_at(at(key), "expected a number");
    const double d = v->get<double>();
    // Text with a number beyond double already fails in json::parse; this covers JSON values
    // handed straight to scene_from_json, which can hold infinity or NaN.
    if (!std::isfinite(d)) fail_at(at(key), "expected a finite number");
    return d;
  }
  // Reads an integer and checks it against the range of Int before narrowing, so an oversized
  // value is an error and not a wrapped number. A value written with a point, such as 3.0, is
  // stored as floating point and refused.
  template <class Int>
  Int integer(std::string_view key, Int fallback) const {
    const json* v = find(key);
    if (v == nullptr) return fallback;
    if (!v->is_number_integer()) fail_at(at(key), "expected an integer");
    if constexpr (std::is_unsigned_v<Int>) {
      // The JSON parser stores non-negative integers as unsigned, so a parsed -1 skips this branch
      // and gets the same range error as a value that is too large.
      if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u <= std::numeric_limits<Int>::max()) return static_cast<Int>(u);
      }
      fail_at(at(key), "expected an integer from 0 to " +
                           std::to_string(std::numeric_limits<Int>::max()));
    } else {
      // Must come before the signed read: 18446744073709551615 taken as int64 would become -1 and
      // then pass the range check below.
      if (v->is_number_unsigned() &&
          v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
        fail_at(at(key), "integer out of range");
      }
      const auto i = v->get<std::int64_t>();
      if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) {
        fail_at(at(key), "integer out of range");
      }
      return static_cast<Int>(i);
    }
  }
  template <class Int>
  std::optional<Int> opt_integer(std::string_view key) const {
    if (find(key) == nullptr) return std::nullopt;
    return integer<Int>(key, 0);
  }
  // Returns nullopt when the key is absent. A zero width or height is allowed, a negative one is
  // not.
  std::optional<Rect> opt_rect(std::string_view key) const {
    const json* v = find(key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_array() || v->size() != 4) fail_at(at(key), "expected four numbers [x, y, width, height]");
    double d[4];
    for (std::size_t i = 0; i < 4; ++i) {
      // The type test has to come before get<double>(), which would otherwise throw the library's
      // own exception, without the path of the key.
      if (!(*v)[i].is_number() || !std::isfinite((*v)[i].get<double>())) {
        fail_at(at(key), "expected four numbers [x, y, width, height]");
      }
      d[i] = (*v)[i].get<double>();
    }
    if (d[2] < 0 || d[3] < 0) fail_at(at(key), "width and height must not be negative");
    return Rect{d[0], d[1], d[2], d[3]};
  }
  Rect rect(std::string_view key) const {
    auto r = opt_rect(key);
    if (!r) fail_at(at(key), "missing");
    return *r;
  }
  std::vector<std::string> strings(std::string_view key) const {
    const json* v = find(key);
    std::vector<std::string> out;
    if (v == nullptr) return out;
    if (!v->is_array()) fail_at(at(key), "expected an array of strings");
    for (const auto& e : *v) {
      if (!e.is_string()) fail_at(at(key), "expected an array of strings");
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  // Calls f with a Reader for each element in order; an absent key means no calls. Every element
  // must be an object, because the Reader constructor insists on it. The Reader is a temporary, so
  // f must copy out what it wants to keep.
  template <class F>
  void each(std::string_view key, F&& f) const {
    const json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_array()) fail_at(at(key), "expected an array");
    for (std::size_t i = 0; i < v->size(); ++i) {
      f(Reader((*v)[i], at(key) + "[" + std::to_string(i) + "]"));
    }
  }
  std::optional<Reader> object(std::string_view key) const {
    const json* v = find(key);
    if (v == nullptr) return std::nullopt;
    return Reader(*v, at(key));
  }
  // Maps attribute-like names to integer codes. The names are free, so they are not checked
  // against a list; a name whose value is null is stored with code 0.
  std::map<std::string, std::int32_t> error_map(std::string_view key) const {
    std::map<std::string, std::int32_t> out;
    if (auto r = object(key)) {
      for (const auto& [name, _] : r->j_.items()) out[name] = r->integer<std::int32_t>(name, 0);
    }
    return out;
  }
  // Refuses keys outside the list, so a misspelled optional key is reported instead of silently
  // taking its default. A known key must be listed even if its value is null, since names are
  // checked before values.
  void only(std::initializer_list<std::string_view> keys) const {
    for (const auto& [name, _] : j_.items()) {
      bool known = false;
      for (auto k : keys) known = known || k == name;
      if (!known) fail_at(at(name), "unknown key");
    }
  }
  const json& raw() const { return j_; }
  const std::string& path() const { return path_; }

 private:
  // Borrowed, not copied: the JSON document must outlive the Reader and every Reader made from it.
  const json& j_;
  std::string path_;
};

// Whole seconds on the 2001-based scale; the integer division drops the milliseconds.
std::int64_t reference_now() { return unix_now_ms() / 1000 - cua::kUnixToReferenceSeconds; }

// A usage date: seconds since 2001, or {"days_ago": n} relative to now.
std::optional<std::int64_t> read_date(const Reader& r, std::string_view key) {
  // Relative dates are resolved once, at reading. app_json writes the resulting number, so a scene
  // that is read and written back keeps a fixed date that no longer follows the clock.
  const json* v = r.find(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_object()) {
    Reader d(*v, r.at(key));
    d.only({"days_ago"});
    // Beyond a million days (some 2,700 years) a date means nothing, and its seconds could overflow.
    const double days = d.number("days_ago", 0);
    // Written as a negated comparison so that NaN would fail as well. Negative values pass and
    // give a date in the future.
    if (!(std::abs(days) <= 1e6)) Reader::fail_at(d.at("days_ago"), "expected at most a million days");
    // Fractions of a day count: 0.5 becomes 43200 seconds before now.
    return reference_now() - static_cast<std::int64_t>(days * 86400.0);
  }
  return r.integer<std::int64_t>(key, 0);
}

NodeFaults read_node_faults(const Reader& r) {
  r.only({"read_errors", "batch", "slot_errors", "null_slots", "children_incomplete",
          "null_child", "slow_ms", "ignored_sets"});
  NodeFaults f;
  f.read_errors = r.error_map("read_errors");
  f.batch = r.str("batch");
  // An empty string stands for no batch fault, the same as leaving the key out.
  if (!f.batch.empty() && f.batch != "not_implemented" && f.batch != "wrong_count" &&
      f.batch != "null_array") {
    Reader::fail_at(r.at("batch"), "expected not_implemented, wrong_count or null_array");
  }
  f.slot_errors = r.error_map("slot_errors");
  f.null_slots = r.strings("null_slots");
  f.children_incomplete = r.boolean("children_incomplete", false);
  f.null_child = r.boolean("null_child", false);
  f.slow_ms = r.integer<std::uint32_t>("slow_ms", 0);
  f.ignored_sets = r.strings("ignored_sets");
  return f;
}

// Deeper than any real interface, shallow enough for the recursive readers.
constexpr int kMaxNodeDepth = 256;

// Reads a node and, recursively, everything below it. A top-level node has depth 0, so 256 levels
// pass and a node at depth 256 is refused before its children are visited. The limit bounds this
// recursion as well as later walks over the tree, such as node_json and find_identifier.
Node read_node(const Reader& r, int depth = 0) {
  if (depth >= kMaxNodeDepth) r.fail("nested more than " + std::to_string(kMaxNodeDepth) + " levels deep");
  r.only({"role", "subrole", "role_description", "title", "description", "value", "placeholder",
          "identifier", "help", "url", "enabled", "focused", "actions", "settable", "frame",
          "attributes", "shown_for_ms", "all_selected", "on_press", "faults", "children"});
  Node n;
  n.role = r.required_str("role");
  n.subrole = r.str("subrole");
  n.role_description = r.str("role_description");
  n.title = r.str("title");
  n.description = r.str("description");
  n.value = r.str("value");
  n.placeholder = r.str("placeholder");
  n.identifier = r.str("identifier");
  n.help = r.str("help");
  n.url = r.str("url");
  n.enabled = r.opt_bool("enabled");
  n.focused = r.boolean("focused", false);
  n.actions = r.strings("actions");
  n.settable = r.strings("settable");
  n.frame = r.opt_rect("frame");
  // The object is copied whole; the types of the values inside are not checked here.
  if (const json* a = r.find("attributes")) {
    if (!a->is_object()) Reader::fail_at(r.at("attributes"), "expected an object");
    n.attributes = *a;
  }
  n.shown_for_ms = r.opt_integer<std::uint32_t>("shown_for_ms");
  n.all_selected = r.boolean("all_selected", false);
  r.each("on_press", [&](const Reader& e) {
    e.only({"target", "set", "append"});
    PressEffect effect{e.required_str("target"), std::nullopt, e.str("append")};
    // An absent "set" stays nullopt, while "set": "" is kept as an empty string, so the two remain
    // distinguishable. "append" has no such distinction: absent and empty are the same.
    if (e.find("set") != nullptr) effect.set = e.str("set");
    n.on_press.push_back(std::move(effect));
  });
  if (auto f = r.object("faults")) n.faults = read_node_faults(*f);
  // Each level passes depth + 1 down, which is what makes the limit at the top of the function
  // work.
  r.each("children", [&](const Reader& c) { n.children.push_back(read_node(c, depth + 1)); });
  return n;
}

Window read_window(const Reader& r) {
  r.only({"number", "title", "frame", "layer", "on_screen", "modal", "role", "subrole",
          "hidden_until_reopen", "moves_between_reads", "omit_keys", "children"});
  Window w;
  w.number = r.integer<std::uint32_t>("number", 0);
  // A missing number also arrives here as 0, so leaving the key out and writing 0 fail with the
  // same message.
  if (w.number == 0) Reader::fail_at(r.at("number"), "expected a window number above 0");
  w.title = r.str("title");
  w.frame = r.rect("frame");
  w.layer = r.integer<std::int32_t>("layer", 0);
  w.on_screen = r.boolean("on_screen", true);
  w.modal = r.boolean("modal", false);
  // These fallbacks are not empty, so window_json has to write role and subrole even when they are
  // empty; otherwise an empty role would come back as AXWindow.
  w.role = r.str("role", "AXWindow");
  w.subrole = r.str("subrole", "AXStandardWindow");
  w.hidden_until_reopen = r.boolean("hidden_until_reopen", false);
  w.moves_between_reads = r.boolean("moves_between_reads", false);
  w.omit_keys = r.strings("omit_keys");
  for (const auto& k : w.omit_keys) {
    if (k != "owner_pid" && k != "layer" && k != "number" && k != "bounds") {
      Reader::fail_at(r.at("omit_keys"), "unknown window-list key " + k);
    }
  }
  r.each("children", [&](const Reader& c) { w.children.push_back(read_node(c)); });
  return w;
}

Application read_app(const Reader& r) {
  r.only({"bundle_id", "name", "bundle", "info", "binary_plist", "activation_policy", "running",
          "pid", "terminated", "last_used", "use_count", "launch_delay_ms", "launched_at_ms",
          "focused_window", "windows", "menu_bar"});
  Application a;
  a.bundle_id = r.str("bundle_id");
  a.name = r.required_str("name");
  a.bundle = r.str("bundle");
  if (auto info = r.object("info")) {
    // Goes back through str() and not through v, so that a non-string value fails with its path. A
    // null value becomes an empty string.
    for (const auto& [k, v] : info->raw().items()) a.info[k] = info->str(k);
  }
  a.binary_plist = r.boolean("binary_plist", false);
  a.activation_policy = r.integer<std::int64_t>("activation_policy", 0);
  a.running = r.boolean("running", false);
  a.pid = r.opt_integer<std::int32_t>("pid");
  a.terminated = r.boolean("terminated", false);
  a.last_used = read_date(r, "last_used");
  a.use_count = r.opt_integer<std::uint64_t>("use_count");
  a.launch_delay_ms = r.integer<std::uint32_t>("launch_delay_ms", 0);
  a.launched_at_ms = r.opt_integer<std::int64_t>("launched_at_ms");
  a.focused_window = r.opt_integer<std::uint32_t>("focused_window");
  r.each("windows", [&](const Reader& w) { a.windows.push_back(read_window(w)); });
  r.each("menu_bar", [&](const Reader& m) { a.menu_bar.push_back(read_node(m)); });
  return a;
}

// An entry is either marked missing, given as base64, or given as text. "missing" wins over data
// in the same entry, and base64 wins over text.
PasteboardEntry read_entry(const Reader& r) {
  r.only({"type", "text", "base64", "missing"});
  PasteboardEntry e;
  e.type = r.required_str("type");
  if (r.boolean("missing", false)) return e;
  if (r.find("base64") != nullptr) {
    auto bytes = cua::base64_decode(r.str("base64"));
    if (!bytes) Reader::fail_at(r.at("base64"), "invalid base64");
    e.data = std::move(*bytes);
  } else {
    // With neither text nor base64 the entry holds zero bytes, which is different from a missing
    // one.
    const std::string text = r.str("text");
    e.data = std::vector<std::uint8_t>(text.begin(), text.end());
  }
  return e;
}

Pasteboard read_pasteboard(const Reader& r) {
  r.only({"change_count", "items", "changes_while_read"});
  Pasteboard p;
  p.change_count = r.integer<std::int64_t>("change_count", 1);
  p.changes_while_read = r.boolean("changes_while_read", false);
  // Walked by hand because each item is an array of representations, and each() accepts only
  // arrays of objects. The path is built the same way, for example "pasteboard.items[0][1]".
  const json* items = r.find("items");
  if (items != nullptr) {
    if (!items->is_array()) Reader::fail_at(r.at("items"), "expected an array of items");
    for (std::size_t i = 0; i < items->size(); ++i) {
      const std::string at = r.at("items") + "[" + std::to_string(i) + "]";
      if (!(*items)[i].is_array()) Reader::fail_at(at, "expected an array of representations");
      std::vector<PasteboardEntry> item;
      for (std::size_t k = 0; k < (*items)[i].size(); ++k) {
        item.push_back(read_entry(Reader((*items)[i][k], at + "[" + std::to_string(k) + "]")));
      }
      p.items.push_back(std::move(item));
    }
  }
  return p;
}

LockState read_lock(const Reader& r) {
  r.only({"registry", "session", "session_locked"});
  LockState l;
  // Kept as raw JSON, like session_locked below, so a value of any type except null reaches the
  // scene unchanged.
  if (const json* v = r.find("registry")) l.registry = *v;
  l.session_present = r.boolean("session", true);
  if (const json* v = r.find("session_locked")) l.session_locked = *v;
  return l;
}

// The true and false fallbacks apply when the permissions object is present but lacks a key.
// Without the object, read_scene leaves the defaults of Permissions in place.
Permissions read_permissions(const Reader& r) {
  r.only({"accessibility", "screen_recording", "grant_on_request", "prompts"});
  Permissions p;
  p.accessibility = r.boolean("accessibility", true);
  p.screen_recording = r.boolean("screen_recording", true);
  p.grant_on_request = r.boolean("grant_on_request", false);
  p.prompts = r.integer<std::uint32_t>("prompts", 0);
  return p;
}

ToolFault read_tool_fault(const Reader& r) {
  r.only({"exit_code", "stderr", "delay_ms", "output"});
  ToolFault t;
  t.exit_code = r.integer<std::int32_t>("exit_code", 0);
  t.stderr_text = r.str("stderr");
  t.delay_ms = r.integer<std::uint32_t>("delay_ms", 0);
  t.output = r.str("output");
  return t;
}

Faults read_faults(const Reader& r) {
  r.only({"spotlight", "stream", "tools"});
  Faults f;
  if (auto s = r.object("spotlight")) {
    s->only({"fail", "finish_delay_ms"});
    f.spotlight_fail = s->str("fail");
    // The empty string must stay allowed: faults_json writes "fail": "" when only the finish delay
    // is set, and that output has to be readable again.
    if (!f.spotlight_fail.empty() && f.spotlight_fail != "create" && f.spotlight_fail != "execute" &&
        f.spotlight_fail != "stop_after_finish") {
      Reader::fail_at(s->at("fail"), "expected create, execute or stop_after_finish");
    }
    f.spotlight_finish_delay_ms = s->integer<std::uint32_t>("finish_delay_ms", 0);
  }
  if (auto s = r.object("stream")) {
    s->only({"mode", "stop_after_frames", "stop_error", "content_timeout"});
    f.stream_mode = s->str("mode", "every_frame");
    // Unlike "fail" above, an empty mode is refused. Since faults_json always writes the mode,
    // code that changes it must keep one of these three values or the scene cannot be read back.
    if (f.stream_mode != "every_frame" && f.stream_mode != "changes" && f.stream_mode != "never") {
      Reader::fail_at(s->at("mode"), "expected every_frame, changes or never");
    }
    f.stream_stop_after_frames = s->integer<std::uint32_t>("stop_after_frames", 0);
    f.stream_stop_error = s->str("stop_error");
    f.stream_content_timeout = s->boolean("content_timeout", false);
  }
  if (auto t = r.object("tools")) {
    for (const auto& [name, _] : t->raw().items()) {
      if (name != "open" && name != "mdls" && name != "screencapture") {
        Reader::fail_at(t->at(name), "unknown tool (open, mdls or screencapture)");
      }
      f.tools[name] = read_tool_fault(*t->object(name));
    }
  }
  return f;
}

// Window numbers must be unique across all applications, not just within one: Desktop, for
// example, keeps its per-window offsets by number alone.
void check_unique_windows(const Scene& s) {
  std::map<std::uint32_t, std::string> seen;
  for (const auto& a : s.applications) {
    for (const auto& w : a.windows) {
      if (!seen.emplace(w.number, a.name).second) {
        throw SceneError("window number " + std::to_string(w.number) + " is used twice");
      }
    }
  }
}

// Reads the sections in a fixed order and stops at the first problem, so only one error is
// reported per attempt. Sections that are absent keep the defaults of Scene.
Scene read_scene(const Reader& r) {
  r.only({"format", "displays", "applications", "frontmost", "pasteboard", "lock", "permissions",
          "faults", "spotlight", "links", "pointer"});
  // A document without "format" counts as format 1.
  if (r.integer<int>("format", 1) != 1) Reader::fail_at(r.at("format"), "unsupported format (expected 1)");
  Scene s;
  r.each("displays", [&](const Reader& d) {
    d.only({"id", "frame", "scale"});
    Display disp{d.integer<std::uint32_t>("id", 0), d.rect("frame"), d.number("scale", 1.0)};
    if (disp.scale <= 0 || disp.scale > 8) Reader::fail_at(d.at("scale"), "expected a scale above 0 and at most 8");
    s.displays.push_back(disp);
  });
  // At least one display must exist because display_for returns a reference and falls back to the
  // first display when none holds the rectangle.
  if (s.displays.empty()) Reader::fail_at("displays", "at least one display is required");
  r.each("applications", [&](const Reader& a) { s.applications.push_back(read_app(a)); });
  if (r.find("frontmost") != nullptr) s.frontmost = r.str("frontmost");
  if (const json* v = r.find("pointer")) {
    if (!v->is_array() || v->size() != 2 || !(*v)[0].is_number() || !(*v)[1].is_number() ||
        !std::isfinite((*v)[0].get<double>()) || !std::isfinite((*v)[1].get<double>())) {
      Reader::fail_at(r.at("pointer"), "expected two numbers [x, y]");
    }
    s.pointer = {(*v)[0].get<double>(), (*v)[1].get<double>()};
  }
  if (auto p = r.object("pasteboard")) s.pasteboard = read_pasteboard(*p);
  if (auto l = r.object("lock")) s.lock = read_lock(*l);
  if (auto p = r.object("permissions")) s.permissions = read_permissions(*p);
  if (auto f = r.object("faults")) s.faults = read_faults(*f);
  r.each("spotlight", [&](const Reader& e) {
    e.only({"path", "display_name", "last_used", "use_count"});
    SpotlightEntry entry;
    entry.path = e.required_str("path");
    if (e.find("display_name") != nullptr) entry.display_name = e.str("display_name");
    if (const json* v = e.find("last_used")) {
      // The relative form is resolved to a number here, but anything else is stored as it is,
      // without a type check. An application's last_used is stricter and must be an integer or a
      // days_ago object.
      entry.last_used = v->is_object() ? json(*read_date(e, "last_used")) : *v;
    }
    if (const json* v = e.find("use_count")) entry.use_count = *v;
    s.spotlight_extra.push_back(std::move(entry));
  });
  r.each("links", [&](const Reader& l) {
    l.only({"path", "target"});
    s.links.emplace_back(l.required_str("path"), l.required_str("target"));
  });
  // Runs last because it compares windows of different applications, which are all read by now.
  check_unique_windows(s);
  return s;
}

// ---- writing ----

json rect_json(const Rect& r) { return json::array({r.x, r.y, r.width, r.height}); }

json node_faults_json(const NodeFaults& f) {
  json j = json::object();
  if (!f.read_errors.empty()) j["read_errors"] = f.read_errors;
  if (!f.batch.empty()) j["batch"] = f.batch;
  if (!f.slot_errors.empty()) j["slot_errors"] = f.slot_errors;
  if (!f.null_slots.empty()) j["null_slots"] = f.null_slots;
  if (f.children_incomplete) j["children_incomplete"] = true;
  if (f.null_child) j["null_child"] = true;
  if (f.slow_ms != 0) j["slow_ms"] = f.slow_ms;
  if (!f.ignored_sets.empty()) j["ignored_sets"] = f.ignored_sets;
  return j;
}

// Leaves out empty strings, which fits fields whose reader falls back to an empty string. A field
// with another fallback must be written directly.
void put_str(json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Writes a node and its subtree, leaving out fields that match the reader's fallbacks. "role" is
// written unconditionally because read_node requires it.
json node_json(const Node& n) {
  json j = json::object();
  j["role"] = n.role;
  put_str(j, "subrole", n.subrole);
  put_str(j, "role_description", n.role_description);
  put_str(j, "title", n.title);
  put_str(j, "description", n.description);
  put_str(j, "value", n.value);
  put_str(j, "placeholder", n.placeholder);
  put_str(j, "identifier", n.identifier);
  put_str(j, "help", n.help);
  put_str(j, "url", n.url);
  // Tests whether a value is present, not whether it is true: an explicit false is written, and
  // only an unset one is left out.
  if (n.enabled) j["enabled"] = *n.enabled;
  if (n.focused) j["focused"] = true;
  if (!n.actions.empty()) j["actions"] = n.actions;
  if (!n.settable.empty()) j["settable"] = n.settable;
  if (n.frame) j["frame"] = rect_json(*n.frame);
  if (!n.attributes.empty()) j["attributes"] = n.attributes;
  if (n.shown_for_ms) j["shown_for_ms"] = *n.shown_for_ms;
  if (n.all_selected) j["all_selected"] = true;
  for (const auto& e : n.on_press) {
    json effect = {{"target", e.target}};
    // Written even when empty, since an empty "set" means something different from none.
    if (e.set) effect["set"] = *e.set;
    put_str(effect, "append", e.append);
    // The first push_back on the not yet existing key turns the null value into an array, so a
    // node without press effects gets no "on_press" key.
    j["on_press"].push_back(std::move(effect));
  }
  // Relies on NodeFaults::empty() covering every field: one it misses would be dropped here
  // whenever it is the only fault set.
  if (!n.faults.empty()) j["faults"] = node_faults_json(n.faults);
  if (!n.children.empty()) {
    j["children"] = json::array();
    for (const auto& c : n.children) j["children"].push_back(node_json(c));
  }
  return j;
}

json window_json(const Window& w) {
  json j = {{"number", w.number}, {"title", w.title}, {"frame", rect_json(w.frame)}};
  if (w.layer != 0) j["layer"] = w.layer;
  // Written only when false, because read_window falls back to true.
  if (!w.on_screen) j["on_screen"] = false;
  if (w.modal) j["modal"] = true;
  j["role"] = w.role;
  j["subrole"] = w.subrole;
  if (w.hidden_until_reopen) j["hidden_until_reopen"] = true;
  if (w.moves_between_reads) j["moves_between_reads"] = true;
  if (!w.omit_keys.empty()) j["omit_keys"] = w.omit_keys;
  j["children"] = json::array();
  for (const auto& c : w.children) j["children"].push_back(node_json(c));
  return j;
}

json app_json(const Application& a) {
  json j = json::object();
  put_str(j, "bundle_id", a.bundle_id);
  j["name"] = a.name;
  put_str(j, "bundle", a.bundle);
  if (!a.info.empty()) j["info"] = a.info;
  if (a.binary_plist) j["binary_plist"] = true;
  if (a.activation_policy != 0) j["activation_policy"] = a.activation_policy;
  j["running"] = a.running;
  if (a.pid) j["pid"] = *a.pid;
  if (a.terminated) j["terminated"] = true;
  if (a.last_used) j["last_used"] = *a.last_used;
  if (a.use_count) j["use_count"] = *a.use_count;
  if (a.launch_delay_ms != 0) j["launch_delay_ms"] = a.launch_delay_ms;
  if (a.launched_at_ms) j["launched_at_ms"] = *a.launched_at_ms;
  if (a.focused_window) j["focused_window"] = *a.focused_window;
  // Written even when there are no windows: print_of in events.cpp looks up "windows" on a const
  // JSON value, which requires the key to exist. It tests for "menu_bar" first, so that one may be
  // left out.
  j["windows"] = json::array();
  for (const auto& w : a.windows) j["windows"].push_back(window_json(w));
  if (!a.menu_bar.empty()) {
    j["menu_bar"] = json::array();
    for (const auto& m : a.menu_bar) j["menu_bar"].push_back(node_json(m));
  }
  return j;
}

json pasteboard_json(const Pasteboard& p) {
  json items = json::array();
  for (const auto& item : p.items) {
    json reps = json::array();
    for (const auto& e : item) {
      json r = {{"type", e.type}};
      // Absent data and empty data take different branches: the first becomes "missing", the
      // second an empty base64 string. Entries that were read from "text" are written as base64
      // too, so "hi" comes back as "aGk=" and non-text bytes survive.
      if (!e.data) {
        r["missing"] = true;
      } else {
        r["base64"] = cua::base64_encode(*e.data);
      }
      reps.push_back(std::move(r));
    }
    items.push_back(std::move(reps));
  }
  json j = {{"change_count", p.change_count}, {"items", std::move(items)}};
  if (p.changes_while_read) j["changes_while_read"] = true;
  return j;
}

json faults_json(const Faults& f) {
  json j = json::object();
  // Both keys are written if either one is set, so "fail" can be an empty string here.
  if (!f.spotlight_fail.empty() || f.spotlight_finish_delay_ms != 0) {
    j["spotlight"] = {{"fail", f.spotlight_fail}, {"finish_delay_ms", f.spotlight_finish_delay_ms}};
  }
  j["stream"] = {{"mode", f.stream_mode},
                 {"stop_after_frames", f.stream_stop_after_frames},
                 {"stop_error", f.stream_stop_error},
                 {"content_timeout", f.stream_content_timeout}};
  if (!f.tools.empty()) {
    json t = json::object();
    for (const auto& [name, tf] : f.tools) {
      t[name] = {{"exit_code", tf.exit_code},
                 {"stderr", tf.stderr_text},
                 {"delay_ms", tf.delay_ms},
                 {"output", tf.output}};
    }
    j["tools"] = std::move(t);
  }
  return j;
}

}  // namespace

// Decides whether node_json writes the faults at all, so a field added to NodeFaults has to be
// tested here too.
bool NodeFaults::empty() const {
  return read_errors.empty() && batch.empty() && slot_errors.empty() && null_slots.empty() &&
         !children_incomplete && !null_child && slow_ms == 0 && ignored_sets.empty();
}

// Wall-clock time since the Unix epoch, so values can be compared between processes; it can jump
// when the system clock is set.
std::int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The boundary where exceptions become error values. SceneError is caught before its base
// std::exception because only its messages need the trimming below.
std::expected<Scene, std::string> scene_from_json(const json& j) {
  try {
    return read_scene(Reader(j, ""));
  } catch (const SceneError& e) {
    std::string what = e.what();
    // An error about the root has an empty path and so starts with ": "; a top-level array, for
    // instance, gives ": expected an object", which is cut to "expected an object".
    if (what.starts_with(": ")) what = what.substr(2);
    return std::unexpected(what);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Only syntax and number errors get the "not valid JSON" prefix; problems with the content come
// from scene_from_json and start with the path of the offending key, if there is one.
std::expected<Scene, std::string> parse_scene(std::string_view text) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {  // bad syntax, or a number beyond double
    return std::unexpected("not valid JSON (" + std::string(e.what()) + ")");
  }
  return scene_from_json(j);
}

// Builds a document in the form read_scene accepts, with the format number it checks for. Any key
// added here must also be in the reader's list, or the written state would be refused on the next
// read.
json scene_to_json(const Scene& s) {
  json j = {{"format", 1}};
  j["displays"] = json::array();
  for (const auto& d : s.displays) {
    j["displays"].push_back({{"id", d.id}, {"frame", rect_json(d.frame)}, {"scale", d.scale}});
  }
  j["applications"] = json::array();
  for (const auto& a : s.applications) j["applications"].push_back(app_json(a));
  if (s.frontmost) j["frontmost"] = *s.frontmost;
  j["pointer"] = {s.pointer.x, s.pointer.y};
  j["pasteboard"] = pasteboard_json(s.pasteboard);
  json lock = {{"session", s.lock.session_present}};
  // Presence is tested, not truth: a stored JSON false is still written out.
  if (s.lock.registry) lock["registry"] = *s.lock.registry;
  if (s.lock.session_locked) lock["session_locked"] = *s.lock.session_locked;
  j["lock"] = std::move(lock);
  j["permissions"] = {{"accessibility", s.permissions.accessibility},
                      {"screen_recording", s.permissions.screen_recording},
                      {"grant_on_request", s.permissions.grant_on_request},
                      {"prompts", s.permissions.prompts}};
  j["faults"] = faults_json(s.faults);
  if (!s.spotlight_extra.empty()) {
    j["spotlight"] = json::array();
    for (const auto& e : s.spotlight_extra) {
      json x = {{"path", e.path}};
      if (e.display_name) x["display_name"] = *e.display_name;
      if (e.last_used) x["last_used"] = *e.last_used;
      if (e.use_count) x["use_count"] = *e.use_count;
      j["spotlight"].push_back(std::move(x));
    }
  }
  if (!s.links.empty()) {
    j["links"] = json::array();
    for (const auto& [p, t] : s.links) j["links"].push_back({{"path", p}, {"target", t}});
  }
  return j;
}

namespace {
// Compares byte by byte after lowercasing, against the whole bundle id or the whole name; part of
// a name does not match.
bool matches(const Application& a, std::string_view key) {
  auto lower = [](std::string_view s) {
    std::string o(s);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes of non-ASCII names can be where char is signed.
    for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return o;
  };
  // Without the empty test, an empty key would match any application that has no bundle id.
  return (!a.bundle_id.empty() && lower(a.bundle_id) == lower(key)) || lower(a.name) == lower(key);
}
}  // namespace

// The first match in list order wins, whether by bundle id or by name. The pointer refers into
// scene.applications, so adding or removing applications can invalidate it.
Application* find_app(Scene& scene, std::string_view key) {
  for (auto& a : scene.applications) {
    if (matches(a, key)) return &a;
  }
  return nullptr;
}
const Application* find_app(const Scene& scene, std::string_view key) {
  // Casting const away selects the other overload, which only reads the scene, and the result
  // becomes const again on return. Without the cast this would call itself forever.
  return find_app(const_cast<Scene&>(scene), key);
}
Application* find_app_by_pid(Scene& scene, std::int32_t pid) {
  for (auto& a : scene.applications) {
    // A pid recorded on an application that is not running is ignored. An event watch relies on
    // getting nullptr here to see that its application has ended.
    if (a.running && a.pid && *a.pid == pid) return &a;
  }
  return nullptr;
}
const Application* find_app_by_pid(const Scene& scene, std::int32_t pid) {
  return find_app_by_pid(const_cast<Scene&>(scene), pid);
}

// Searches depth first, a node before its children and those before its next sibling, so the first
// of several equal identifiers in that order is returned. An empty identifier matches the first
// node that has none. The pointer refers into the vectors and does not survive changes that move
// their elements.
Node* find_identifier(std::vector<Node>& nodes, std::string_view identifier) {
  for (auto& n : nodes) {
    if (n.identifier == identifier) return &n;
    if (Node* f = find_identifier(n.children, identifier)) return f;
  }
  return nullptr;
}

json app_to_json(const Application& app) { return app_json(app); }

}  // namespace sim
