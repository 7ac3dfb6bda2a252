// The scene: everything the simulated desktop shows. The same model is the
// live state (plus the running processes' pids), read from and written to JSON.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cua/platform/value.h"

namespace sim {

using cua::platform::Rect;

struct Display {
  std::uint32_t id = 0;
  Rect frame;
  double scale = 1.0;
};

// Ways one element misbehaves toward the accessibility client.
struct NodeFaults {
  std::map<std::string, std::int32_t> read_errors;  // attribute -> AXError of single reads
  std::string batch;                                // "", not_implemented, wrong_count, null_array
  std::map<std::string, std::int32_t> slot_errors;  // attribute -> AXError value in its batch slot
  std::vector<std::string> null_slots;              // batch slots that come back as null pointers
  bool children_incomplete = false;                 // AXChildren fails with cannot_complete
  bool null_child = false;                          // AXChildren holds a null element
  std::uint32_t slow_ms = 0;                        // each call takes this long (bounded by the timeout)
  std::vector<std::string> ignored_sets;            // attributes whose sets succeed and change nothing
  bool empty() const;
};

// What pressing a node does to another node of its window, found by identifier:
// its value becomes `set`, or gets `append` added.
struct PressEffect {
  std::string target;
  std::optional<std::string> set;
  std::string append;
};

struct Node {
  std::string role;
  std::string subrole;
  std::string role_description;
  std::string title;
  std::string description;
  std::string value;
  std::string placeholder;
  std::string identifier;
  std::string help;
  std::string url;
  std::optional<bool> enabled;
  bool focused = false;
  std::vector<std::string> actions;
  std::vector<std::string> settable;
  std::optional<Rect> frame;  // relative to the window's top-left corner
  nlohmann::json attributes = nlohmann::json::object();  // further attributes, by name
  // Shown only during the first milliseconds after the application launched.
  std::optional<std::uint32_t> shown_for_ms;
  bool all_selected = false;  // cmd+a selected the whole text
  std::vector<PressEffect> on_press;
  NodeFaults faults;
  std::vector<Node> children;
};

struct Window {
  std::uint32_t number = 0;
  std::string title;
  Rect frame;
  std::int32_t layer = 0;
  bool on_screen = true;
  bool modal = false;                   // AXModal
  std::string role = "AXWindow";        // AXSheet for sheets
  std::string subrole = "AXStandardWindow";
  bool hidden_until_reopen = false;     // appears only after `open` reopens the app
  bool moves_between_reads = false;     // each frame read lands one point further right
  std::vector<std::string> omit_keys;   // window-list keys left out (owner_pid, layer, number, bounds)
  std::vector<Node> children;
};

struct Application {
  std::string bundle_id;  // may be empty: a bundle without an identifier
  std::string name;
  std::string bundle;     // relative to the state folder, or absolute
  std::map<std::string, std::string> info;  // further Info.plist strings
  bool binary_plist = false;
  std::int64_t activation_policy = 0;
  bool running = false;
  std::optional<std::int32_t> pid;
  bool terminated = false;
  std::optional<std::int64_t> last_used;  // seconds since 2001-01-01
  std::optional<std::uint64_t> use_count;
  std::uint32_t launch_delay_ms = 0;        // open returns at once; the app shows up later
  std::optional<std::int64_t> launched_at_ms;  // Unix ms; set when it starts running
  std::optional<std::uint32_t> focused_window;
  std::vector<Window> windows;
  std::vector<Node> menu_bar;
};

struct PasteboardEntry {
  std::string type;
  std::optional<std::vector<std::uint8_t>> data;  // empty: the type is listed without data
};

struct Pasteboard {
  std::int64_t change_count = 1;
  std::vector<std::vector<PasteboardEntry>> items;
  bool changes_while_read = false;  // every read of the items bumps the change count
};

struct LockState {
  std::optional<nlohmann::json> registry;        // IOConsoleLocked: bool, other, or absent
  bool session_present = true;                   // a CG session dictionary exists
  std::optional<nlohmann::json> session_locked;  // CGSSessionScreenIsLocked: bool, other, or absent
};

struct Permissions {
  bool accessibility = true;
  bool screen_recording = true;
  bool grant_on_request = false;
  std::uint32_t prompts = 0;
};

struct ToolFault {
  std::int32_t exit_code = 0;
  std::string stderr_text;
  std::uint32_t delay_ms = 0;
  std::string output;  // screencapture: "", "empty", "short", "not_png"
};

struct SpotlightEntry {
  std::string path;
  std::optional<std::string> display_name;
  std::optional<nlohmann::json> last_used;  // date (seconds since 2001), or a value of another type
  std::optional<nlohmann::json> use_count;
};

struct Faults {
  std::string spotlight_fail;  // "", create, execute, stop_after_finish
  std::uint32_t spotlight_finish_delay_ms = 0;
  std::string stream_mode = "every_frame";  // every_frame, changes, never
  std::uint32_t stream_stop_after_frames = 0;
  std::string stream_stop_error;
  bool stream_content_timeout = false;
  std::map<std::string, ToolFault> tools;  // open, mdls, screencapture
};

struct Scene {
  std::vector<Display> displays;
  std::vector<Application> applications;
  std::optional<std::string> frontmost;  // bundle identifier or name
  Pasteboard pasteboard;
  LockState lock;
  Permissions permissions;
  Faults faults;
  std::vector<SpotlightEntry> spotlight_extra;
  std::vector<std::pair<std::string, std::string>> links;  // symbolic link -> target
  cua::platform::Point pointer;  // where the mouse pointer stands, global points
};

// Reads a scene; relative usage dates ({"days_ago": n}) are fixed against now.
// Errors name the offending place, e.g. "applications[2].windows[0].frame: expected
// four numbers".
std::expected<Scene, std::string> parse_scene(std::string_view text);
std::expected<Scene, std::string> scene_from_json(const nlohmann::json& j);
nlohmann::json scene_to_json(const Scene& scene);
nlohmann::json app_to_json(const Application& app);

// The default scene, built into the library.
std::string_view default_scene_text();

// Lookups shared by the backend and the tools.
Application* find_app(Scene& scene, std::string_view bundle_id_or_name);
const Application* find_app(const Scene& scene, std::string_view bundle_id_or_name);
const Application* find_app_by_pid(const Scene& scene, std::int32_t pid);
Application* find_app_by_pid(Scene& scene, std::int32_t pid);
// The first node below `nodes` (depth first) with this identifier.
Node* find_identifier(std::vector<Node>& nodes, std::string_view identifier);

std::int64_t unix_now_ms();

}  // namespace sim
