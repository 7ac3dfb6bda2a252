// The backend of a machine without a desktop.
#include <signal.h>

#include <cerrno>

#include "cua/platform/backend.h"

namespace cua::platform {
namespace {

// No applications are ever listed, so running_app_pid fails for every path, and press_key and
// paste return its error before they reach the pasteboard or the input.
class NoWorkspace : public Workspace {
 public:
  std::vector<RunningApplication> running_applications() override { return {}; }
  std::vector<RunningApplication> running_applications_with_bundle_identifier(
      std::string_view) override {
    return {};
  }
  std::optional<std::int32_t> frontmost_application_pid() override { return std::nullopt; }
  std::vector<std::string> application_paths_for_bundle_identifier(std::string_view) override {
    return {};
  }
  std::optional<std::string> full_path_for_application(std::string_view) override {
    return std::nullopt;
  }
  // The one real answer in this class. Signal 0 delivers nothing and only tests the pid: 0 means
  // it can be signalled, ESRCH that there is no such process, and EPERM that it exists but belongs
  // to someone else.
  int probe_process(std::int32_t pid) override { return ::kill(pid, 0) == 0 ? 0 : errno; }
};

// Overrides open_bundle alone; is_application and shown_name come from Bundles and still work on
// paths.
class NoBundles : public Bundles {
 public:
  std::optional<BundleInfo> open_bundle(std::string_view) override { return std::nullopt; }
};

class NoSpotlight : public Spotlight {
 public:
  // Callers get a null query and must test for it before use.
  std::unique_ptr<MetadataQuery> create_query(std::string_view) override { return nullptr; }
};

// Both calls return nullopt, which sets a missing window server apart from a window list that is
// merely empty.
class NoWindowServer : public WindowServer {
 public:
  std::optional<std::vector<WindowRecord>> copy_window_info(std::uint32_t,
                                                            std::uint32_t) override {
    return std::nullopt;
  }
  std::optional<Image> create_image(const Rect&, std::uint32_t, std::uint32_t,
                                    std::uint32_t) override {
    return std::nullopt;
  }
};

// Listing content fails with a message that can be shown, while creating a stream gives a null
// pointer, so the two need different checks.
class NoScreenCapture : public ScreenCapture {
 public:
  std::expected<ShareableContent, StreamFailure> shareable_content(
      std::chrono::milliseconds) override {
    return std::unexpected(StreamFailure{false, "No displays are available"});
  }
  std::unique_ptr<Stream> create_stream(const ContentFilter&,
                                        const StreamConfiguration&) override {
    return nullptr;
  }
};

// Without an application element there is normally nothing to query, yet the other calls also
// answer, with kAPIDisabled and no value, so callers take their ordinary error path.
class NoAccessibility : public Accessibility {
 public:
  std::optional<Element> create_application(std::int32_t) override { return std::nullopt; }
  CopyValueResult copy_attribute_value(const Element&, std::string_view) override {
    return {ax::kAPIDisabled, std::nullopt};
  }
  CopyMultipleResult copy_multiple_attribute_values(const Element&,
                                                    std::span<const std::string>) override {
    return {ax::kAPIDisabled, std::nullopt};
  }
  CopyNamesResult copy_attribute_names(const Element&) override {
    return {ax::kAPIDisabled, std::nullopt};
  }
  SettableResult is_attribute_settable(const Element&, std::string_view) override {
    return {ax::kAPIDisabled, false};
  }
  CopyNamesResult copy_action_names(const Element&) override {
    return {ax::kAPIDisabled, std::nullopt};
  }
  AXError perform_action(const Element&, std::string_view) override { return ax::kAPIDisabled; }
  PidResult get_pid(const Element&) override { return {ax::kAPIDisabled, 0}; }
  AXError set_messaging_timeout(const Element&, float) override { return ax::kAPIDisabled; }
  AXError set_attribute_value(const Element&, std::string_view, const Value&) override {
    return ax::kAPIDisabled;
  }
};

// A pasteboard that can be neither read nor written, and whose change count stands still.
class NoPasteboard : public Pasteboard {
 public:
  // Recovery looks for journals by this name, so under this backend it leaves those of differently
  // named pasteboards in place.
  std::string name() override { return "none"; }
  // A constant count means clipboard_fingerprint sees no change between its two readings.
  std::int64_t change_count() override { return 0; }
  // The callers differ on nullopt: SystemClipboard::snapshot turns it into an empty snapshot,
  // while recover_one reports a clipboard it could not read and keeps the journal.
  std::optional<std::vector<PasteboardItem>> items() override { return std::nullopt; }
  // An empty optional is the failure; a change count of 0 inside it would count as success, since
  // callers test the optional and not the number.
  std::optional<std::int64_t> write(const std::vector<PasteboardItem>&) override { return std::nullopt; }
};

// Neither the registry nor the session can be read; both lookups give nullopt instead of an empty
// value.
class NoConsole : public Console {
 public:
  std::optional<Value> registry_property(std::string_view, std::string_view) override {
    return std::nullopt;
  }
  std::optional<std::map<std::string, Value>> session_dictionary() override {
    return std::nullopt;
  }
};

// Permissions check() therefore reports both permissions as denied and ready as false, and a
// request ends as denied too, because its second check gets the same answer.
class NoPrivacy : public Privacy {
 public:
  bool accessibility_trusted() override { return false; }
  bool accessibility_trusted_with_prompt(bool) override { return false; }
  bool screen_capture_preflight() override { return false; }
  bool screen_capture_request() override { return false; }
};

// False tells the caller that the event was not posted; click_element, for one, turns it into an
// error that names the element.
class NoInput : public EventPoster {
 public:
  bool post_mouse_click(std::int32_t, Point, MouseButton, int, std::span<const Modifier>) override {
    return false;
  }
  bool post_scroll(std::int32_t, Point, int, int) override { return false; }
  bool post_drag(std::int32_t, Point, Point) override { return false; }
  std::optional<Point> pointer_location() override { return std::nullopt; }
  bool warp_pointer(Point) override { return false; }
  bool post_key(std::int32_t, const KeyCombination&) override { return false; }
  bool post_text(std::int32_t, const std::string&) override { return false; }
  bool post_appkit_event(std::int32_t, const AppKitEvent&) override { return false; }
};

// Gives fixed macOS paths whatever the machine, and does not look whether they exist.
class MacPaths : public SystemPaths {
 public:
  std::string folder(SystemFolder which) override { return macos_path(which); }
  std::string tool(SystemTool which) override { return macos_path(which); }
};

}  // namespace

// Holds the facilities by value, so the references handed out below stay valid as long as the
// backend lives and no longer.
struct HeadlessBackend::Facilities {
  NoWorkspace workspace;
  NoBundles bundles;
  NoSpotlight spotlight;
  NoWindowServer windows;
  NoScreenCapture capture;
  NoAccessibility accessibility;
  AccessibilityEvents events;  // no feed
  NoPasteboard pasteboard;
  NoConsole console;
  NoPrivacy privacy;
  NoInput input;
  MacPaths paths;
};

HeadlessBackend::HeadlessBackend() : facilities_(std::make_unique<Facilities>()) {}
// Defaulted here, not in the class, because the unique_ptr needs the complete Facilities type to
// delete it.
HeadlessBackend::~HeadlessBackend() = default;
Workspace& HeadlessBackend::workspace() { return facilities_->workspace; }
Bundles& HeadlessBackend::bundles() { return facilities_->bundles; }
Spotlight& HeadlessBackend::spotlight() { return facilities_->spotlight; }
WindowServer& HeadlessBackend::windows() { return facilities_->windows; }
ScreenCapture& HeadlessBackend::screen_capture() { return facilities_->capture; }
Accessibility& HeadlessBackend::accessibility() { return facilities_->accessibility; }
AccessibilityEvents& HeadlessBackend::events() { return facilities_->events; }
Pasteboard& HeadlessBackend::pasteboard() { return facilities_->pasteboard; }
Console& HeadlessBackend::console() { return facilities_->console; }
Privacy& HeadlessBackend::privacy() { return facilities_->privacy; }
EventPoster& HeadlessBackend::input() { return facilities_->input; }
SystemPaths& HeadlessBackend::system() { return facilities_->paths; }

}  // namespace cua::platform
