// The accessibility facade over AT-SPI: applications on the bus, snapshots of
// their trees, and the element calls (attributes are read in attributes.cpp).
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include "accessibility_internal.h"
#include "cua/platform/workspace.h"
#include "inputs_posted.h"
#include "linux_desktop/linux_desktop.h"
#include "replies.h"

namespace linux_desktop {

AtspiAccessibility::AtspiAccessibility(std::shared_ptr<AccessibilityBus> bus, ShownWindows shown_windows,
                                       std::shared_ptr<EventHub> events)
    : bus_(std::move(bus)), shown_windows_(std::move(shown_windows)), events_(std::move(events)) {
  // A rare event costs the applications nothing; the listener goes away with the connection.
  bus_->announce_listener(kDefaultMessagingTimeout);
}

AtspiAccessibility::~AtspiAccessibility() = default;

std::optional<std::vector<std::pair<std::string, std::int32_t>>> AtspiAccessibility::applications(
    std::chrono::milliseconds timeout) {
  Reply registry = bus_->call(
      {"org.a11y.atspi.Registry", kRootPath, "org.a11y.atspi.Accessible", "GetChildren"}, timeout);
  if (registry.error != ax::kSuccess) return std::nullopt;
  const std::vector<std::string> names = child_names(registry.body.get());
  std::vector<Call> calls;
  for (const auto& n : names) {
    calls.push_back({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "GetConnectionUnixProcessID", g_variant_new("(s)", n.c_str())});
  }
  auto replies = bus_->call_all(std::move(calls), timeout);
  std::vector<std::pair<std::string, std::int32_t>> apps;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (replies[i].error != ax::kSuccess) continue;
    apps.emplace_back(names[i], pid_of_reply(replies[i].body.get()));
  }
  return apps;
}

namespace {
// Programs whose toolkit says GTK 3 while they draw their own widgets, by
// their process name: LibreOffice's VCL fills its document window without an
// event we follow.
constexpr auto kOwnWidgetPrograms = std::to_array<std::string_view>({"soffice.bin", "soffice"});

bool draws_own_widgets(std::int32_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return std::ranges::find(kOwnWidgetPrograms, name) != kOwnWidgetPrograms.end();
}

}  // namespace

std::shared_ptr<App> AtspiAccessibility::app_for(std::int32_t pid, const std::string& bus_name) {
  std::lock_guard lock(mutex_);
  auto& app = apps_[pid];
  if (!app || app->bus_name != bus_name || (app->events && app->events->tally().ended)) {
    app = std::make_shared<App>();
    app->bus_name = bus_name;
    app->pid = pid;
    app->own_widgets = draws_own_widgets(pid);
    if (events_) app->events = events_->follow(bus_name);
  }
  return app;
}

namespace {

// How long a process has run; nothing for one that ended (a zombie too: it will never join the bus).
std::optional<std::chrono::milliseconds> process_age(std::int32_t pid) {
  const auto status = p::read_process_status(pid);
  std::ifstream uptime_file("/proc/uptime");
  double uptime = 0;
  if (!status || status->ended || !(uptime_file >> uptime)) return std::nullopt;
  const double started = static_cast<double>(status->start_time) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return std::chrono::milliseconds(static_cast<std::int64_t>((uptime - started) * 1000));
}

}  // namespace

std::optional<p::Element> AtspiAccessibility::create_application(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  bool left_bus = false;
  {
    // An application whose events are followed is known to be on the bus
    // until they end (its name gone): the registry need not be asked again.
    std::lock_guard lock(mutex_);
    const auto known = apps_.find(pid);
    if (known != apps_.end() && known->second->events && !known->second->events->tally().ended && !bus_->closed()) {
      known->second->invalidate();
      return element(known->second, kRootPath);
    }
    left_bus = known != apps_.end() && known->second->events && known->second->events->tally().ended;
  }
  // A process just launched joins the accessibility bus a moment after its
  // window shows; wait for that (bounded) rather than call it inaccessible.
  // One whose name left the bus is on its way out, not joining.
  constexpr std::chrono::milliseconds kYoung{15000}, kJoinWait{5000}, kPoll{100};
  const auto deadline = std::chrono::steady_clock::now() + kJoinWait;
  for (;;) {
    const auto listed = applications(kDefaultMessagingTimeout);
    if (!listed) return std::nullopt;
    for (const auto& [name, owner] : *listed) {
      if (owner != pid) continue;
      auto app = app_for(pid, name);
      app->invalidate();  // a new look at the application reads its tree afresh
      return element(app, kRootPath);
    }
    const auto age = process_age(pid);
    if (left_bus || !age || *age > kYoung || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPoll);
  }
}

namespace {

// The frames of the process's shown windows: when one moved, every element
// in it did, and no event says so.
std::vector<p::Rect> places_of(const ShownWindows& shown_windows, std::int32_t pid) {
  std::vector<p::Rect> places;
  if (!shown_windows) return places;
  for (const auto& w : shown_windows(pid)) places.push_back(w.bounds);
  return places;
}

// Whether the toolkit's events tell of every change a read would see, as
// checked against whole reads (the event feed's randomized test): GTK 3's do,
// where GTK's own widgets are drawn.
// Others are read whole at every new look; their events still tell when they
// have reacted. Qt 5 sent no event we follow when its focus moved to a
// search field, Chromium none when its page scrolled.
// Not yet where extents are placed in their windows (Wayland): a patched read
// there failed clicks as not responding under load.
bool tells_every_change(const App& app, const Snapshot& s) {
  return s.gtk_major == 3 && !s.web && !app.own_widgets && !s.window_relative;
}

// Another toolkit's last read still stands while nothing at all happened to
// the application since: no event of any kind, no input from us, and not for
// long, as a change that no event tells of can come from the user too.
constexpr std::chrono::milliseconds kUntoldChangeLimit{1000};

// How long after a read that ran out of time another read of the same look is
// answered with that failure: a look's reads come within milliseconds.
constexpr std::chrono::milliseconds kUnansweredLook{250};

bool nothing_since_read(const App& app, std::uint64_t events, std::uint64_t inputs, const Marks& marks) {
  return app.events && events == app.read_events && inputs == app.read_inputs && marks.subtrees.empty() &&
         marks.own.empty() && std::chrono::steady_clock::now() - app.read_at < kUntoldChangeLimit;
}

// The current snapshot of the element's application, read when stale: with
// its events, again only where they (or our own actions) marked a change
// since the last read, else whole.
std::expected<std::shared_ptr<const Snapshot>, p::AXError> snapshot_of(App& app, AccessibilityBus& bus,
                                                                       const ShownWindows& shown_windows) {
  std::unique_lock lock(app.mutex);
  if (!app.stale && app.snapshot) return app.snapshot;
  if (app.unanswered_at && std::chrono::steady_clock::now() - *app.unanswered_at < kUnansweredLook) {
    return std::unexpected(ax::kCannotComplete);
  }
  // One call of the read stands for many of the platform's attribute reads: a
  // big tree's (LibreOffice's) takes longer than one read's time-out.
  const auto timeout = std::max(app.timeout, kBulkCallTimeout);
  const std::shared_ptr<const Snapshot> previous = app.snapshot;
  // Taken before the read: what happens during it is for the next look.
  const std::uint64_t events = app.events ? app.events->tally().count : 0;
  const std::uint64_t inputs = inputs_posted();
  const auto began = std::chrono::steady_clock::now();
  Marks marks = app.events ? app.events->take_marks() : Marks{{}, {}, true};
  marks.own.merge(app.touched);
  app.touched.clear();
  const bool whole_asked = app.whole_next;
  const auto last_places = app.places;
  const bool trusted = previous && tells_every_change(app, *previous);
  const bool untouched = previous && nothing_since_read(app, events, inputs, marks);
  lock.unlock();
  auto places = places_of(shown_windows, app.pid);
  const bool whole = whole_asked || marks.everything || !previous || previous->cut || places != last_places ||
                     !(trusted || untouched);
  if (!whole && marks.subtrees.empty() && marks.own.empty()) {
    lock.lock();
    app.stale = false;
    return previous;
  }
  static const Snapshot kNone;
  const Reuse reuse{previous ? *previous : kNone, marks.subtrees, marks.own};
  auto read = read_snapshot(bus, app.bus_name, app.pid, timeout, shown_windows, whole ? nullptr : &reuse);
  lock.lock();
  if (!read) {
    app.whole_next = true;
    if (read.error() == ax::kCannotComplete) app.unanswered_at = std::chrono::steady_clock::now();
    return std::unexpected(read.error());
  }
  app.unanswered_at.reset();
  auto shared = std::make_shared<const Snapshot>(std::move(*read));
  app.snapshot = shared;
  app.stale = false;
  app.whole_next = false;
  app.places = std::move(places);
  app.read_events = events;
  app.read_inputs = inputs;
  app.read_at = began;
  return shared;
}

}  // namespace

#define WITH_CONTEXT(element, on_error)                                            \
  const Ref* ref = ref_of(element);                                                \
  if (ref == nullptr) return on_error(ax::kIllegalArgument);                       \
  auto snap = snapshot_of(*ref->app(), *bus_, shown_windows_);                      \
  if (!snap) return on_error(snap.error());                                        \
  const Node* node = (*snap)->find(ref->path());                                   \
  if (node == nullptr) return on_error(ax::kInvalidUIElement);                     \
  [[maybe_unused]] const Context context{*this, ref->app(), **snap, *node, {}, {}}

p::CopyValueResult AtspiAccessibility::copy_attribute_value(const p::Element& e, std::string_view attribute) {
  WITH_CONTEXT(e, fail);
  return read_attribute(context, attribute);
}

p::CopyMultipleResult AtspiAccessibility::copy_multiple_attribute_values(const p::Element& e,
                                                                          std::span<const std::string> attributes) {
  auto failed = [](p::AXError code) { return p::CopyMultipleResult{code, std::nullopt}; };
  WITH_CONTEXT(e, failed);
  std::vector<std::optional<p::Value>> values;
  values.reserve(attributes.size());
  for (const auto& name : attributes) {
    auto r = read_attribute(context, name);
    if (r.error == ax::kSuccess && r.value) {
      values.emplace_back(std::move(*r.value));
    } else {
      values.emplace_back(p::AXErrorValue{r.error == ax::kSuccess ? ax::kNoValue : r.error});
    }
  }
  return {ax::kSuccess, std::move(values)};
}

p::CopyNamesResult AtspiAccessibility::copy_attribute_names(const p::Element& e) {
  auto failed = [](p::AXError code) { return p::CopyNamesResult{code, std::nullopt}; };
  WITH_CONTEXT(e, failed);
  return {ax::kSuccess, answered_attributes(context)};
}

p::SettableResult AtspiAccessibility::is_attribute_settable(const p::Element& e, std::string_view attribute) {
  auto failed = [](p::AXError code) { return p::SettableResult{code, false}; };
  WITH_CONTEXT(e, failed);
  if (!answers_attribute(context, attribute)) {
    return {ax::kAttributeUnsupported, false};
  }
  if (attribute == "AXValue") {
    const bool text = (node->interfaces & iface::kEditableText) && node->has(state::kEditable);
    const bool number = (node->interfaces & iface::kValue) != 0;
    return {ax::kSuccess, text || number || !node->options.empty()};
  }
  if (attribute == "AXFocused") return {ax::kSuccess, node->has(state::kFocusable)};
  return {ax::kSuccess, false};
}

p::CopyNamesResult AtspiAccessibility::copy_action_names(const p::Element& e) {
  auto failed = [](p::AXError code) { return p::CopyNamesResult{code, std::nullopt}; };
  WITH_CONTEXT(e, failed);
  std::vector<std::string> names;
  for (auto& [name, index] : offered_actions(*node)) names.push_back(name);
  return {ax::kSuccess, std::move(names)};
}

p::AXError AtspiAccessibility::perform_action(const p::Element& e, std::string_view action) {
  auto failed = [](p::AXError code) { return code; };
  WITH_CONTEXT(e, failed);
  const auto offered = offered_actions(*node);
  const auto found = std::ranges::find(offered, action, &std::pair<std::string, int>::first);
  if (found == offered.end()) return ax::kActionUnsupported;
  const auto timeout = ref->app()->current_timeout();
  p::AXError result = ax::kSuccess;
  if (found->second >= 0) {
    Reply r = bus_->call({ref->app()->bus_name, node->path, "org.a11y.atspi.Action", "DoAction",
                          g_variant_new("(i)", found->second)},
                         timeout);
    result = r.error;
  } else {
    // The value's own step, else one unit.
    Reply increment = bus_->call({ref->app()->bus_name, node->path, "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", "org.a11y.atspi.Value", "MinimumIncrement")},
                                 timeout);
    double step = 1.0;
    if (const VariantPtr value = property_value(increment.body.get(), G_VARIANT_TYPE_DOUBLE);
        value && g_variant_get_double(value.get()) > 0) {
      step = g_variant_get_double(value.get());
    }
    const double current = node->number.value_or(0.0);
    const double next = action == "AXIncrement" ? current + step : current - step;
    Reply r = bus_->call({ref->app()->bus_name, node->path, "org.freedesktop.DBus.Properties", "Set",
                          g_variant_new("(ssv)", "org.a11y.atspi.Value", "CurrentValue", g_variant_new_double(next))},
                         timeout);
    result = r.error;
  }
  ref->app()->touch(node->path);
  return result == ax::kAttributeUnsupported ? ax::kActionUnsupported : result;
}

std::expected<std::shared_ptr<const Snapshot>, p::AXError> AtspiAccessibility::current_snapshot(const p::Element& e) {
  const Ref* ref = ref_of(e);
  if (ref == nullptr) return std::unexpected(ax::kIllegalArgument);
  return snapshot_of(*ref->app(), *bus_, shown_windows_);
}

std::optional<std::string> AtspiAccessibility::structural_identifier(const p::Element& e) {
  auto failed = [](p::AXError) { return std::optional<std::string>(); };
  WITH_CONTEXT(e, failed);
  if (node->path_identifier.empty()) return std::nullopt;
  return node->path_identifier;
}

std::optional<std::string> AtspiAccessibility::hidden_tree_cause(std::int32_t pid) {
  const std::string cure = hidden_tree_cure(process_family(pid));
  if (cure.empty()) return std::nullopt;
  // A browser started plainly can leave the registry itself unanswering (seen
  // with Chromium alone on a desktop): it is then not on the bus either.
  const auto listed = applications(kDefaultMessagingTimeout);
  if (!listed) return cure;
  const auto on_bus = std::ranges::find(*listed, pid, &std::pair<std::string, std::int32_t>::second);
  if (on_bus != listed->end()) {
    // Its skeleton (a window, a few buttons) holds no document.
    auto snap = snapshot_of(*app_for(pid, on_bus->first), *bus_, shown_windows_);
    const bool has_document = snap && std::ranges::any_of((*snap)->nodes, [](const auto& entry) {
      return entry.second.role == role::kDocumentWeb || entry.second.role == role::kDocumentFrame;
    });
    if (has_document) return std::nullopt;
  }
  return cure;
}

p::PidResult AtspiAccessibility::get_pid(const p::Element& e) {
  const Ref* ref = ref_of(e);
  if (ref == nullptr) return {ax::kIllegalArgument, 0};
  return {ax::kSuccess, ref->app()->pid};
}

p::AXError AtspiAccessibility::set_messaging_timeout(const p::Element& e, float seconds) {
  const Ref* ref = ref_of(e);
  if (ref == nullptr || !std::isfinite(seconds) || seconds < 0) return ax::kIllegalArgument;
  std::lock_guard lock(ref->app()->mutex);
  // Zero restores the default, as on the platform this stands in for.
  ref->app()->timeout = seconds == 0 ? kDefaultMessagingTimeout
                                     : std::max(std::chrono::milliseconds(1),
                                                std::chrono::milliseconds(std::lround(seconds * 1000.0f)));
  return ax::kSuccess;
}

std::expected<p::Range, p::AXError> AtspiAccessibility::selected_range(const Node& node, App& app) {
  if (!(node.interfaces & iface::kText)) return std::unexpected(ax::kAttributeUnsupported);
  const auto timeout = app.current_timeout();
  Reply selection = bus_->call({app.bus_name, node.path, "org.a11y.atspi.Text", "GetSelection", g_variant_new("(i)", 0)},
                               timeout);
  if (selection.error == ax::kSuccess) {
    const auto [start, end] = selection_of(selection.body.get());
    if (start >= 0 && end > start) return p::Range{start, end - start};
  }
  Reply caret = bus_->call({app.bus_name, node.path, "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.a11y.atspi.Text", "CaretOffset")},
                           timeout);
  if (caret.error != ax::kSuccess) return std::unexpected(caret.error);
  const VariantPtr offset = property_value(caret.body.get(), G_VARIANT_TYPE_INT32);
  if (!offset) return std::unexpected(ax::kFailure);
  return p::Range{std::max(0, g_variant_get_int32(offset.get())), 0};
}

p::AXError AtspiAccessibility::insert_text(const Node& node, App& app, const std::string& text) {
  if (!(node.interfaces & iface::kEditableText) || !node.has(state::kEditable)) return ax::kAttributeUnsupported;
  // The selection is replaced; with none, the text goes in at the caret.
  const auto range = selected_range(node, app);
  if (!range) return range.error();
  const auto timeout = app.current_timeout();
  const auto start = static_cast<std::int32_t>(range->location);
  if (range->length > 0) {
    const auto end = static_cast<std::int32_t>(range->location + range->length);
    Reply removed = bus_->call(
        {app.bus_name, node.path, "org.a11y.atspi.EditableText", "DeleteText", g_variant_new("(ii)", start, end)},
        timeout);
    if (removed.error != ax::kSuccess) return removed.error;
  }
  const auto length = static_cast<std::int32_t>(g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size())));
  Reply r = bus_->call({app.bus_name, node.path, "org.a11y.atspi.EditableText", "InsertText",
                        g_variant_new("(isi)", start, text.c_str(), length)},
                       timeout);
  app.touch(node.path);
  return r.error;
}

p::AXError AtspiAccessibility::choose_option(const Node& node, App& app, const std::string& name) {
  const auto option = std::ranges::find(node.options, name, &Option::name);
  if (option == node.options.end()) return ax::kIllegalArgument;
  const auto timeout = app.current_timeout();
  Reply selected = bus_->call({app.bus_name, node.option_list, "org.a11y.atspi.Selection", "SelectChild",
                               g_variant_new("(i)", option->index)},
                              timeout);
  if (selected.error != ax::kSuccess || !boolean_of(selected.body.get())) {
    // The option's own action where its list takes no selection.
    Reply actions = bus_->call(detail_call(app.bus_name, option->path, Detail::Actions), timeout);
    Node item;
    if (actions.error == ax::kSuccess) apply_detail(item, Detail::Actions, actions.body.get());
    for (std::size_t i = 0; i < item.actions.size(); ++i) {
      // Chromium leaves the localized names empty.
      if (!item.actions[i].empty()) continue;
      Reply named = bus_->call(action_name_call(app.bus_name, option->path, static_cast<std::int32_t>(i)), timeout);
      if (named.error == ax::kSuccess) item.actions[i] = action_name_of(named.body.get());
    }
    const auto pick = std::ranges::find_if(item.actions, [](const std::string& a) { return map_action(a) == "AXPick"; });
    if (pick == item.actions.end()) return selected.error == ax::kSuccess ? ax::kFailure : selected.error;
    selected = bus_->call({app.bus_name, option->path, "org.a11y.atspi.Action", "DoAction",
                           g_variant_new("(i)", static_cast<std::int32_t>(pick - item.actions.begin()))},
                          timeout);
  }
  app.touch(node.path);
  return selected.error;
}

p::AXError AtspiAccessibility::set_attribute_value(const p::Element& e, std::string_view attribute,
                                                   const p::Value& value) {
  // Only these can ever be set; anything else is refused before the tree is read.
  if (attribute != "AXValue" && attribute != "AXFocused" && attribute != "AXSelectedText") {
    return ax::kAttributeUnsupported;
  }
  auto failed = [](p::AXError code) { return code; };
  WITH_CONTEXT(e, failed);
  if (attribute == "AXSelectedText") {
    const auto* text = value.get<std::string>();
    return text == nullptr ? ax::kIllegalArgument : insert_text(*node, *ref->app(), *text);
  }
  const auto settable = is_attribute_settable(e, attribute);
  if (settable.error != ax::kSuccess) return settable.error;
  if (!settable.settable) return ax::kAttributeUnsupported;
  const auto timeout = ref->app()->current_timeout();
  const std::string& bus_name = ref->app()->bus_name;
  std::optional<Call> call;
  if (attribute == "AXFocused") {
    const bool* focus = value.get<bool>();
    if (focus == nullptr) return ax::kIllegalArgument;
    if (!*focus) return ax::kSuccess;
    call.emplace(bus_name, node->path, "org.a11y.atspi.Component", "GrabFocus");
  } else if (const auto* text = value.get<std::string>()) {
    if (!node->options.empty()) return choose_option(*node, *ref->app(), *text);
    if (!(node->interfaces & iface::kEditableText)) return ax::kIllegalArgument;
    call.emplace(bus_name, node->path, "org.a11y.atspi.EditableText", "SetTextContents",
                 g_variant_new("(s)", text->c_str()));
  } else if (const auto* number = value.get<p::Number>()) {
    if (!(node->interfaces & iface::kValue)) return ax::kIllegalArgument;
    const double v = std::visit([](auto n) { return static_cast<double>(n); }, number->value);
    call.emplace(bus_name, node->path, "org.freedesktop.DBus.Properties", "Set",
                 g_variant_new("(ssv)", "org.a11y.atspi.Value", "CurrentValue", g_variant_new_double(v)));
  } else {
    return ax::kIllegalArgument;
  }
  Reply r = bus_->call(std::move(*call), timeout);
  ref->app()->touch(node->path);
  return r.error;
}

}  // namespace linux_desktop
