// What the AT-SPI accessibility facade and its attribute table share: the
// application record, element references, and the context every attribute
// reader sees.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accessibility.h"
#include "inputs_posted.h"
#include "vocabulary.h"

namespace linux_desktop {
namespace p = cua::platform;
namespace ax = cua::platform::ax;

struct LiveWindow {
  std::string path;
  std::uint32_t role = 0;
  std::uint64_t states = 0;
  [[nodiscard]] bool has(int state) const { return ((states >> state) & 1u) != 0; }
};

// What one look at an application read live (its windows, their frames): every
// attribute of the same observation asks again, and is answered by the first
// read for a short while.
struct LiveReads {
  static constexpr std::chrono::milliseconds kReuse{50};
  std::chrono::steady_clock::time_point at;
  std::uint64_t inputs = 0;  // ours posted by then: a click may have moved the focus
  std::optional<std::vector<LiveWindow>> windows;
  std::map<std::string, cua::platform::Rect> frames;
  [[nodiscard]] bool fresh() const {
    return inputs == inputs_posted() && std::chrono::steady_clock::now() - at < kReuse;
  }
  // Before a read is kept: what is held goes once it is no longer fresh.
  void renew() {
    if ((windows || !frames.empty()) && fresh()) return;
    *this = {};
    at = std::chrono::steady_clock::now();
    inputs = inputs_posted();
  }
};

struct App {
  std::string bus_name;
  std::int32_t pid = 0;
  std::mutex mutex;
  std::chrono::milliseconds timeout = kDefaultMessagingTimeout;
  std::shared_ptr<const Snapshot> snapshot;
  bool stale = true;
  std::shared_ptr<AppEvents> events;          // null: each new look reads the tree whole
  std::set<std::string> touched;              // elements acted on since the last read
  std::vector<cua::platform::Rect> places;    // its shown windows' frames at the last read
  bool whole_next = true;                     // the last read failed, or none was made
  bool own_widgets = false;                   // says GTK but draws its own (LibreOffice's VCL)
  LiveReads live;                             // of the current look
  // Where things stood when the last read began: its events, our inputs, the time.
  std::uint64_t read_events = 0, read_inputs = 0;
  std::chrono::steady_clock::time_point read_at;
  // When its last read ran out of time without an answer: the reads of the
  // same look that follow it fail at once rather than wait out the time again.
  std::optional<std::chrono::steady_clock::time_point> unanswered_at;

  std::chrono::milliseconds current_timeout() {
    std::lock_guard lock(mutex);
    return timeout;
  }
  void invalidate() {
    std::lock_guard lock(mutex);
    stale = true;
    live = {};
  }
  // An element acted on is read again, with whatever its events mark.
  void touch(const std::string& path) {
    std::lock_guard lock(mutex);
    touched.insert(path);
    stale = true;
    live = {};
  }
};

// An element: its application and its object path there.
class Ref : public p::ElementRef {
 public:
  Ref(std::shared_ptr<App> app, std::string path) : app_(std::move(app)), path_(std::move(path)) {}
  [[nodiscard]] bool same_element(const p::ElementRef& other) const override {
    const auto* o = dynamic_cast<const Ref*>(&other);
    return o != nullptr && o->app_->bus_name == app_->bus_name && o->path_ == path_;
  }
  [[nodiscard]] std::size_t element_hash() const override {
    return std::hash<std::string>{}(app_->bus_name) ^ (std::hash<std::string>{}(path_) * 31);
  }
  [[nodiscard]] const std::shared_ptr<App>& app() const { return app_; }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::shared_ptr<App> app_;
  std::string path_;
};

inline const Ref* ref_of(const p::Element& element) { return dynamic_cast<const Ref*>(element.ref()); }

inline p::Element element(const std::shared_ptr<App>& app, const std::string& path) {
  return p::Element(std::make_shared<Ref>(app, path));
}

inline p::CopyValueResult ok(p::Value v) { return {ax::kSuccess, std::move(v)}; }
inline p::CopyValueResult fail(p::AXError e) { return {e, std::nullopt}; }
inline p::CopyValueResult text_or_none(const std::string& s) { return s.empty() ? fail(ax::kNoValue) : ok(s); }

// What every attribute reader sees.
struct AtspiAccessibility::Context {
  AtspiAccessibility& self;
  const std::shared_ptr<App>& app;
  const Snapshot& snapshot;
  const Node& node;
  mutable std::optional<std::expected<p::Rect, p::AXError>> window_frame;
  mutable std::optional<std::vector<ShownWindow>> shown_windows;

  [[nodiscard]] const RoleMapping& mapping() const {
    return map_role(node.role, node.parent_role, node.has(state::kEditable));
  }
  [[nodiscard]] bool is_application() const { return node.path == kRootPath; }
  [[nodiscard]] bool is_window() const { return mapping().window && node.parent == kRootPath; }

  Reply call(Call c) const { return self.bus_->call(std::move(c), app->current_timeout()); }
  std::expected<p::Range, p::AXError> selected_range() const { return self.selected_range(node, *app); }
  [[nodiscard]] bool shown_tab() const;

  // The top-level windows as they are now, with their roles and states.
  std::expected<std::vector<LiveWindow>, p::AXError> live_windows() const;
  std::expected<std::vector<LiveWindow>, p::AXError> read_live_windows() const;

  std::expected<std::optional<std::string>, p::AXError> focused_window() const;

  std::expected<std::optional<std::string>, p::AXError> main_window() const;

  // Window frames are read live, once per context; other elements' from the snapshot.
  std::expected<p::Rect, p::AXError> frame() const;
  std::expected<p::Rect, p::AXError> live_window_frame() const;
  std::expected<p::Rect, p::AXError> read_live_window_frame() const;

  // A window without a name that the window manager shows nothing of its size for.
  bool unnamed_and_unshown(const std::string& path) const;

  // In a read cut short by its budget: this element has children none of which was read.
  bool unread_children() const;

  // The application's windows as the window manager shows them, read once per context.
  const std::vector<ShownWindow>& shown() const;
  // How the window manager shows the top-level window `path`; null when it does not.
  const ShownWindow* shown_as(const std::string& path) const;

  // The accessible name; a top-level window without one takes its X window's title.
  std::string title() const;

  p::CopyValueResult value() const;

  p::CopyValueResult element_or_none(const std::expected<std::optional<std::string>, p::AXError>& path) const;

  // The first focused element in walk order below the focused window.
  std::optional<std::string> focused_element() const;
};

using Context = AtspiAccessibility::Context;

// The attribute `name` of the context's element, as the platform would answer it.
p::CopyValueResult read_attribute(const Context& c, std::string_view name);
// The attributes the element answers, in the platform's order.
std::vector<std::string> answered_attributes(const Context& c);
// Whether `name` is an attribute this element answers.
bool answers_attribute(const Context& c, std::string_view name);
// AT-SPI action index of each AXAction the element offers (first match wins).
std::vector<std::pair<std::string, int>> offered_actions(const Node& node);

}  // namespace linux_desktop
