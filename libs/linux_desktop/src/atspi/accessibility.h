// The accessibility element API over AT-SPI: elements are (bus name, object
// path) pairs; reads are answered from a snapshot of the application's tree
// taken at the first read after the application element was created (or after
// an action or a write), while the window list, the focused window and window
// frames are read live, so a later check sees the screen as it is now.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "atspi_bus.h"
#include "atspi_events.h"
#include "cua/platform/accessibility.h"
#include "tree.h"

namespace linux_desktop {

// Bounds calls until the caller sets a messaging time-out (never D-Bus's 25 s).
inline constexpr std::chrono::milliseconds kDefaultMessagingTimeout{1500};
// The least time one call of a tree read may take (the whole read has its own budget).
inline constexpr std::chrono::milliseconds kBulkCallTimeout{1000};

struct App;

class AtspiAccessibility : public cua::platform::Accessibility {
 public:
  // With `events`, an application's tree is read again only where its events
  // say it changed; without, each new look reads it whole.
  AtspiAccessibility(std::shared_ptr<AccessibilityBus> bus, ShownWindows shown_windows,
                     std::shared_ptr<EventHub> events = nullptr);
  ~AtspiAccessibility() override;

  std::optional<cua::platform::Element> create_application(std::int32_t pid) override;
  cua::platform::CopyValueResult copy_attribute_value(const cua::platform::Element& element,
                                                      std::string_view attribute) override;
  cua::platform::CopyMultipleResult copy_multiple_attribute_values(
      const cua::platform::Element& element, std::span<const std::string> attributes) override;
  cua::platform::CopyNamesResult copy_attribute_names(const cua::platform::Element& element) override;
  cua::platform::SettableResult is_attribute_settable(const cua::platform::Element& element,
                                                      std::string_view attribute) override;
  cua::platform::CopyNamesResult copy_action_names(const cua::platform::Element& element) override;
  cua::platform::AXError perform_action(const cua::platform::Element& element,
                                        std::string_view action) override;
  cua::platform::PidResult get_pid(const cua::platform::Element& element) override;
  cua::platform::AXError set_messaging_timeout(const cua::platform::Element& element,
                                               float seconds) override;
  cua::platform::AXError set_attribute_value(const cua::platform::Element& element,
                                             std::string_view attribute,
                                             const cua::platform::Value& value) override;
  std::optional<std::string> structural_identifier(const cua::platform::Element& element) override;
  // A browser started without its accessibility switched on: off the bus, or
  // on it with no document in its tree.
  std::optional<std::string> hidden_tree_cause(std::int32_t pid) override;

  // The bus names of the applications on the bus with their pids; empty when
  // the registry does not answer.
  std::optional<std::vector<std::pair<std::string, std::int32_t>>> applications(std::chrono::milliseconds timeout);

  // The snapshot the element's application is answered from now, read first
  // when stale (as any attribute read would); for checks of the reading itself.
  std::expected<std::shared_ptr<const Snapshot>, cua::platform::AXError> current_snapshot(
      const cua::platform::Element& element);

  struct Context;

 private:
  std::shared_ptr<App> app_for(std::int32_t pid, const std::string& bus_name);
  // EditableText in place of the selection, else at the caret (AXSelectedText).
  cua::platform::AXError insert_text(const Node& node, App& app, const std::string& text);
  // The text's first selection, else the caret as an empty range (AXSelectedTextRange), asked live.
  std::expected<cua::platform::Range, cua::platform::AXError> selected_range(const Node& node, App& app);
  // A web select's option chosen by its name: the option's own action, else its list's selection.
  cua::platform::AXError choose_option(const Node& node, App& app, const std::string& name);

  std::shared_ptr<AccessibilityBus> bus_;
  ShownWindows shown_windows_;
  std::shared_ptr<EventHub> events_;
  std::mutex mutex_;
  std::map<std::int32_t, std::shared_ptr<App>> apps_;
};

}  // namespace linux_desktop
