// The simulated desktop's platform facilities.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "cua/platform/backend.h"
#include "desktop.h"

namespace sim {

namespace p = cua::platform;

// Keeps the desktop by reference, as do all the facilities below except SimBundles, so the Desktop
// has to outlive it.
class SimWorkspace : public p::Workspace {
 public:
  explicit SimWorkspace(Desktop& d) : d_(d) {}
  std::vector<p::RunningApplication> running_applications() override;
  std::vector<p::RunningApplication> running_applications_with_bundle_identifier(
      std::string_view bundle_identifier) override;
  std::optional<std::int32_t> frontmost_application_pid() override;
  std::vector<std::string> application_paths_for_bundle_identifier(
      std::string_view bundle_identifier) override;
  std::optional<std::string> full_path_for_application(std::string_view name) override;
  int probe_process(std::int32_t pid) override;

 private:
  Desktop& d_;
};

// Has no Desktop to consult, so the path is all that a caller passes in to decide the answer.
class SimBundles : public p::Bundles {
 public:
  std::optional<p::BundleInfo> open_bundle(std::string_view path) override;
};

class SimSpotlight : public p::Spotlight {
 public:
  explicit SimSpotlight(Desktop& d) : d_(d) {}
  // The caller owns the query through the returned pointer, and the query text is handed over at
  // creation.
  std::unique_ptr<p::MetadataQuery> create_query(std::string_view query_text) override;

 private:
  Desktop& d_;
};

class SimWindowServer : public p::WindowServer {
 public:
  explicit SimWindowServer(Desktop& d) : d_(d) {}
  // An absent result is not the same as an empty list, so the optional has to be tested before
  // windows are counted.
  std::optional<std::vector<p::WindowRecord>> copy_window_info(std::uint32_t list_option,
                                                               std::uint32_t relative_window) override;
  std::optional<p::Image> create_image(const p::Rect& bounds, std::uint32_t list_option,
                                       std::uint32_t window_id, std::uint32_t image_option) override;

 private:
  Desktop& d_;
};

class SimScreenCapture : public p::ScreenCapture {
 public:
  explicit SimScreenCapture(Desktop& d) : d_(d) {}
  // The result is either the content or a StreamFailure; test which one it holds before reading
  // the content.
  std::expected<p::ShareableContent, p::StreamFailure> shareable_content(
      std::chrono::milliseconds timeout) override;
  std::unique_ptr<p::Stream> create_stream(const p::ContentFilter& filter,
                                           const p::StreamConfiguration& configuration) override;

 private:
  Desktop& d_;
};

// Besides the desktop reference it has state of its own, kept per pid: messaging timeouts and the
// flags switched on by clients. The other facilities here hold no more than the desktop, so a
// second SimAccessibility on the same Desktop would start with both maps empty.
class SimAccessibility : public p::Accessibility {
 public:
  explicit SimAccessibility(Desktop& d) : d_(d) {}
  std::optional<p::Element> create_application(std::int32_t pid) override;
  p::CopyValueResult copy_attribute_value(const p::Element& element,
                                          std::string_view attribute) override;
  p::CopyMultipleResult copy_multiple_attribute_values(
      const p::Element& element, std::span<const std::string> attributes) override;
  p::CopyNamesResult copy_attribute_names(const p::Element& element) override;
  p::SettableResult is_attribute_settable(const p::Element& element,
                                          std::string_view attribute) override;
  p::CopyNamesResult copy_action_names(const p::Element& element) override;
  p::AXError perform_action(const p::Element& element, std::string_view action) override;
  p::PidResult get_pid(const p::Element& element) override;
  // Takes seconds, while timeout_ms answers in whole milliseconds: 0.25 here corresponds to 250
  // there.
  p::AXError set_messaging_timeout(const p::Element& element, float seconds) override;
  p::AXError set_attribute_value(const p::Element& element, std::string_view attribute,
                                 const p::Value& value) override;

  // Milliseconds one call on the pid's elements may take.
  std::uint32_t timeout_ms(std::int32_t pid);
  // Application flags a client switched on (AXEnhancedUserInterface, ...).
  bool app_flag(std::int32_t pid, const std::string& name);

 private:
  Desktop& d_;
  // A mutex can be neither copied nor moved, and so neither can this object.
  std::mutex mutex_;
  std::map<std::int32_t, float> timeouts_;
  // The key joins pid and flag name, so one application can hold several flags and the same flag
  // can differ between two applications.
  std::map<std::pair<std::int32_t, std::string>, bool> app_flags_;
};

class SimEvents : public p::AccessibilityEvents {
 public:
  explicit SimEvents(Desktop& d) : d_(d) {}
  // Gives null when the pid has no running application at the time of the call. The watch returned
  // keeps its own reference to the desktop, so the Desktop must outlive the watch too, not just
  // this facility.
  std::shared_ptr<p::EventWatch> watch(std::int32_t pid) override;

 private:
  Desktop& d_;
};

class SimPasteboard : public p::Pasteboard {
 public:
  explicit SimPasteboard(Desktop& d) : d_(d) {}
  std::string name() override;
  // Copying with cmd+c in SimInput raises this count by one in the same scene update that replaces
  // the items, so a new count goes with new contents.
  std::int64_t change_count() override;
  std::optional<std::vector<p::PasteboardItem>> items() override;
  std::optional<std::int64_t> write(const std::vector<p::PasteboardItem>& items) override;

 private:
  Desktop& d_;
};

class SimConsole : public p::Console {
 public:
  explicit SimConsole(Desktop& d) : d_(d) {}
  std::optional<p::Value> registry_property(std::string_view entry_path, std::string_view key) override;
  std::optional<std::map<std::string, p::Value>> session_dictionary() override;

 private:
  Desktop& d_;
};

class SimPrivacy : public p::Privacy {
 public:
  explicit SimPrivacy(Desktop& d) : d_(d) {}
  bool accessibility_trusted() override;
  bool accessibility_trusted_with_prompt(bool prompt) override;
  bool screen_capture_preflight() override;
  bool screen_capture_request() override;

 private:
  // The pointer to member names the bool field of Permissions that is meant, which lets one helper
  // serve more than one permission.
  bool request(bool Permissions::*which);
  Desktop& d_;
};

// Input goes into the scene through store updates. The return value of a post tells whether it was
// accepted, not whether a window or text field reacted to it; pids of zero or below are refused.
class SimInput : public p::EventPoster {
 public:
  explicit SimInput(Desktop& d) : d_(d) {}
  bool post_mouse_click(std::int32_t pid, p::Point location, p::MouseButton button, int click_count,
                        std::span<const p::Modifier> modifiers) override;
  bool post_scroll(std::int32_t pid, p::Point location, int lines_down, int lines_right) override;
  bool post_drag(std::int32_t pid, p::Point from, p::Point to) override;
  std::optional<p::Point> pointer_location() override;
  bool warp_pointer(p::Point location) override;
  bool post_key(std::int32_t pid, const p::KeyCombination& key) override;
  bool post_text(std::int32_t pid, const std::string& utf8) override;
  bool post_appkit_event(std::int32_t pid, const p::AppKitEvent& event) override;

 private:
  Desktop& d_;
};

class SimPaths : public p::SystemPaths {
 public:
  explicit SimPaths(Desktop& d) : d_(d) {}
  // The result is a plain string, so there is no separate error value to test for, unlike the
  // optional results of SimWorkspace.
  std::string folder(p::SystemFolder which) override;
  std::string tool(p::SystemTool which) override;

 private:
  Desktop& d_;
};

// Scene values as Core Foundation-like values: bool, number, string, null;
// {"ax_error": code} is an AXError value.
p::Value value_from_json(const nlohmann::json& j);

}  // namespace sim
