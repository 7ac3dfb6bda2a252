// Semantic accessibility tracking: reading an application's accessibility tree
// (semantic/access.h), turning it into nodes with stable IDs and rendering them
// as text for the model (this header), and the observation metadata derived
// from one capture.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "cua/errors.h"
#include "cua/semantic/access.h"

namespace cua::semantic {

// Budgets of one capture.
inline constexpr int kMaxWalkDepth = 32;            // depths 0..31
inline constexpr std::size_t kMaxVisitedElements = 320;
inline constexpr std::size_t kMaxRenderedNodes = 160;
inline constexpr std::size_t kMaxMenuBarItems = 32;
inline constexpr std::size_t kMaxLiveChain = 32;

// The end of the message of an application that did not answer in time
// (stopped, busy, deadlocked).
inline constexpr std::string_view kNotResponding = " is not responding to accessibility requests";
// The line a full tree with native menu bar entries carries after its header.
inline constexpr std::string_view kNativeMenuSentence =
    "Native menu bar entries below are index-only and may be incomplete; they are outside the "
    "observed_window selector scope. Native app ownership does not imply app-local effects.";

// One element of a node's ancestry, from the node up to the application.
struct LiveChainEntry {
  platform::Element element;
  std::string role;
  std::string subrole;
  std::optional<platform::Rect> frame;  // for window, sheet and drawer roles
};

struct SemanticNode {
  platform::Element element;
  std::string identity_key;
  std::string role, subrole, role_description;
  std::string title, description, value, placeholder, identifier, help, url;
  std::optional<std::string> text_content;
  std::vector<std::string> actions;
  std::string label;
  std::optional<std::string> native_name;
  std::optional<std::string> automation_identifier;
  std::string structural_identifier;  // the platform's, when it has one; identity only
  std::vector<std::string> merged_native_entries;
  // Empty when the chain could not be built; live_chain_failure then names why.
  std::vector<LiveChainEntry> live_chain;
  std::string_view live_chain_failure;
  Tri enabled = Tri::Unknown;
  Tri selected = Tri::Unknown;
  bool value_settable = false;
  bool native_menu_index_only = false;
  int depth = 0;
  std::optional<platform::Rect> frame;
  bool focused = false;
  // The focused text element's selection (AXSelectedTextRange, in characters):
  // what is selected, or the caret where its length is 0.
  std::optional<platform::Range> selection;
  std::uint32_t id = 0;
};

// A window as recorded at capture, for the later coherence check.
struct WindowRecord {
  platform::Element element;
  std::optional<platform::Rect> frame;
  bool minimized = false;         // AXMinimized
  std::int64_t window_count = 0;  // entries of the application's AXWindows
};

enum class WindowCoherence : std::uint8_t { Changed, Same, CannotTell };

// A top-level window of the application as an observation names it.
struct WindowName {
  std::string title;
  std::string kind;       // "window", "dialog", "file chooser", "sheet", ...
  bool observed = false;  // the window the observation is of
  platform::Element element;  // the same window from one observation to the next
  friend bool operator==(const WindowName&, const WindowName&) = default;
};

struct SemanticState {
  std::int32_t pid = 0;
  std::vector<SemanticNode> nodes;  // walk order, parents before children
  platform::Element app_element;
  std::optional<WindowRecord> observed_window;
  std::optional<WindowRecord> focused_window;
  std::int32_t window_pid = 0;
  std::string window_title;
  std::string app_label;                  // "pid N"
  std::vector<WindowName> windows;        // the application's windows, as AXWindows lists them
  bool window_chosen = false;             // observed by its title, not for having the focus
  // Set when the application gave no tree: its front window as the window
  // server lists it, and why there is no tree. Such an observation is its
  // image alone, acted on by coordinates.
  struct ImageOnly {
    std::uint32_t window_number = 0;
    std::string cause;  // one sentence for the model
  };
  std::optional<ImageOnly> image_only;
  std::vector<std::string_view> reasons;  // first-seen order, no repeats
  bool composite_input_scope_unverified = false;
  bool snapshot_incomplete = false;

  // Walks the focused window (and the menu bar) of the process; with a title,
  // the window of that title when the process has one.
  static std::expected<SemanticState, SemanticError> capture_pid(std::int32_t pid,
                                                                 std::string_view window_title = {});

  // The image-only state of the process's front on-screen window, when the
  // window server shows one; `cause` says why no tree was read.
  static std::optional<SemanticState> image_only_of(std::int32_t pid, std::string cause);

  [[nodiscard]] std::uint64_t revision() const;
  // Something is loading: a busy indicator, a label that says so, or a
  // progress indicator that is indeterminate (no value) or whose value moved
  // since `earlier`, the previous sample. A progress bar standing still (a
  // player's position, a finished download) is not loading.
  [[nodiscard]] bool is_loading(const SemanticState* earlier) const;
  [[nodiscard]] std::optional<platform::Rect> observed_window_frame() const;

  // Marks the snapshot incomplete and adds the reason word once (words of the
  // fixed vocabulary only).
  void record(std::string_view reason);
};

// Whether the state's observed window is still the one in front, unmoved.
WindowCoherence window_coherence(const SemanticState& state);

// Stable IDs per process and the previous rendering per process.
// Indexes and renderings per process. An index names one element of one
// window: the same identity key in another window of the process takes
// another index, and a window's tree is diffed only against that window's own
// last rendering (the first look at a window is its whole tree).
class SemanticTracker {
 public:
  void refresh_ids(SemanticState& state);
  std::string observe_region(SemanticState& state, bool disable_diff);
  // Whether the last observe_region's node lines differed from those of the
  // process's observation before it (true when there was none, or it was of
  // another window).
  [[nodiscard]] bool lines_changed() const { return lines_changed_; }
  // Forgets identities and the previous rendering of one process.
  void forget(std::int32_t pid);

 private:
  struct Rendering {
    std::size_t window = 0;  // of IdRegistry::windows
    std::map<std::uint32_t, std::string> lines;
  };
  struct IdRegistry {
    std::unordered_map<std::string, std::uint32_t> ids;  // by window, then identity key
    std::uint32_t next_id = 0;
    std::vector<platform::Element> windows;  // the observed windows, in order first seen
    std::vector<Rendering> renderings;       // the last of each window, most recent last
  };
  static std::size_t window_of(IdRegistry& registry, const SemanticState& state);
  std::unordered_map<std::int32_t, IdRegistry> registries_;
  bool lines_changed_ = true;
};

// Rendering (the text the model reads).
std::string role_label(const SemanticNode& node);
// The name an observation shows for an accessibility action ("AXShowMenu" -> "Show Menu").
std::string action_display_name(std::string_view action);
std::string render_node_line(const SemanticNode& node);
// "Selected in 11: \"two\"" or "The caret in 11 is on line 3, column 5" for a
// node with a selection; empty for one without.
std::string selection_sentence(const SemanticNode& node);
std::string render_full_tree(const SemanticState& state,
                             const std::map<std::uint32_t, std::string>& lines);
std::string render_diff(const SemanticState& state,
                        const std::map<std::uint32_t, std::string>& previous,
                        const std::map<std::uint32_t, std::string>& current);

// Observation metadata.
std::expected<std::vector<nlohmann::json>, std::string_view> control_list(
    const std::vector<SemanticNode>& nodes);
nlohmann::json indexed_target_projection(const SemanticState& state);
std::vector<std::string> metadata_reasons(const SemanticState& state);
// The chain reaches the application, holds no secure or unknown element, no
// element twice, and starts with the node itself.
bool has_valid_live_chain(const SemanticNode& node);
bool is_valid_automation_identifier(std::string_view identifier);

}  // namespace cua::semantic
