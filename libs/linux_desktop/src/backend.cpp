// The facilities over the display and the accessibility bus, and the backend
// that holds them.
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "accessibility.h"
#include "atspi_bus.h"
#include "capture_stream.h"
#include "desktop_entries.h"
#include "launched.h"
#include "linux_desktop/linux_desktop.h"
#include "replies.h"
#include "shell_clipboard.h"
#include "shell_input.h"
#include "shell_windows.h"
#include "x11_clipboard.h"
#include "x11_display.h"
#include "x11_input.h"

namespace linux_desktop {
namespace {

namespace p = cua::platform;
namespace ax = cua::platform::ax;

// Limits each bus question asked by the lock check and the accessibility check. One lock check can
// make three such calls, two screen savers and then logind, so with no answers it may take about a
// second and a half.
constexpr std::chrono::milliseconds kProbeTimeout{500};

// Goes through the error_code overload, so a process that has ended, or whose link may not be
// read, gives an empty string instead of an exception.
std::string executable_name(std::int32_t pid) {
  std::error_code ec;
  const auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : target.filename().string();
}

// Installed applications, read once per backend.
using Entries = InstalledEntries;

// The result points into `entries`, so it is valid only while the caller keeps that list alive.
const DesktopEntry* entry_with_id(const std::vector<DesktopEntry>& entries, const std::string& id) {
  const auto it = std::ranges::find(entries, id, &DesktopEntry::id);
  return it == entries.end() ? nullptr : &*it;
}

// One running application per process with managed windows: the entry our
// launch tool started it (or its parent) from, else any of its windows may
// name its entry (a dialog of another class may be in front).
std::vector<p::RunningApplication> running(WindowSystem& display, Entries& entries) {
  // Holding this pointer until the function returns keeps the list alive under `entry`, even if
  // the installed entries are read again meanwhile.
  const auto installed = entries.all();
  const auto launches = Launches::read();
  std::map<std::int32_t, std::vector<ClientWindow>> by_pid;
  // Windows without a known process are dropped. Within a process the front-to-back order is kept,
  // while the map orders the processes by pid: windows of pids 300, 200, 300 become two
  // applications, 200 and then 300, and the first window of 300 is its frontmost one.
  for (auto& c : display.clients_front_to_back()) {
    if (c.pid > 0) by_pid[c.pid].push_back(std::move(c));
  }
  std::vector<p::RunningApplication> apps;
  for (const auto& [pid, windows] : by_pid) {
    p::RunningApplication app;
    app.pid = pid;
    const std::string executable = executable_name(pid);
    // The launch record is asked before any window. An id that is no longer among the installed
    // entries gives null here, so the windows are tried as if there were no record.
    const DesktopEntry* entry = launches.empty() ? nullptr : entry_with_id(*installed, launches.entry_of(pid));
    // Goes from the front window backwards and stops at the first one that names an entry. It does
    // not run at all when the launch record already gave one.
    for (auto c = windows.begin(); entry == nullptr && c != windows.end(); ++c) {
      entry = match_entry(*installed, {c->gtk_application_id, c->wm_instance, c->wm_class, executable});
    }
    if (entry != nullptr) {
      app.bundle_identifier = entry->id;
      app.bundle_url_path = entry->path;
      app.localized_name = entry->key("Name");
    } else {
      // A pid gets into the map only together with a window, so the list is not empty and front()
      // is valid.
      const ClientWindow& front = windows.front();
      // With no entry the window's own names stand in. When both are empty the identifier stays
      // unset, and the path is unset in this whole branch.
      const std::string id = !front.gtk_application_id.empty() ? front.gtk_application_id : front.wm_class;
      if (!id.empty()) app.bundle_identifier = id;
      app.localized_name = !front.wm_class.empty() ? front.wm_class : executable;
    }
    // An entry without a Name, or a window without a class whose executable can't be read, leaves
    // an empty string. It is turned into "no name" so that readers have one case to handle.
    if (app.localized_name && app.localized_name->empty()) app.localized_name.reset();
    apps.push_back(std::move(app));
  }
  return apps;
}

// Answers questions about running applications from the windows and about installed ones from the
// desktop entries. It keeps no results of its own, so each call asks the window system or the
// entry list again.
class DesktopWorkspace : public p::Workspace {
 public:
  DesktopWorkspace(std::shared_ptr<WindowSystem> display, std::shared_ptr<Entries> entries)
      : display_(std::move(display)), entries_(std::move(entries)) {}

  std::vector<p::RunningApplication> running_applications() override { return running(*display_, *entries_); }
  std::vector<p::RunningApplication> running_applications_with_bundle_identifier(std::string_view id) override {
    auto apps = running_applications();
    // An application with an unset identifier compares unequal to every id, the empty one
    // included, so it is removed too.
    std::erase_if(apps, [&](const p::RunningApplication& a) { return a.bundle_identifier != id; });
    return apps;
  }
  // Goes from the active window to its managed client and then to the client's pid. There is no
  // answer when no window is active, when the active one is not a managed client, or when its
  // process is unknown.
  std::optional<std::int32_t> frontmost_application_pid() override {
    const auto active = display_->active_window();
    if (!active) return std::nullopt;
    const auto client = display_->client(*active);
    if (!client || client->pid <= 0) return std::nullopt;
    return client->pid;
  }
  std::vector<std::string> application_paths_for_bundle_identifier(std::string_view id) override {
    std::vector<std::string> paths;
    for (const auto& e : *entries_->all()) {
      if (e.id == id) paths.push_back(e.path);
    }
    return paths;
  }
  // Accepts either the Name or the id, compared exactly, and the first entry in list order that
  // fits either one wins.
  std::optional<std::string> full_path_for_application(std::string_view name) override {
    for (const auto& e : *entries_->all()) {
      if (e.key("Name") == name || e.id == name) return e.path;
    }
    return std::nullopt;
  }
  // A process that ended and waits for its parent to reap it (a zombie) runs no more.
  int probe_process(std::int32_t pid) override {
    // Signal 0 delivers nothing and only tests the pid. The errno is the result: ESRCH for no such
    // process, EPERM for one that exists but may not be signalled.
    if (::kill(pid, 0) != 0) return errno;
    // The signal test also succeeds for a zombie, so the process status has to be read as well. If
    // it can't be read, the process counts as running.
    const auto status = p::read_process_status(pid);
    return status && status->ended ? ESRCH : 0;
  }

 private:
  std::shared_ptr<WindowSystem> display_;
  std::shared_ptr<Entries> entries_;
};

// Presents a desktop entry file as a bundle: the path given is that of the .desktop file. Nothing
// is kept between calls, so each one reads the disk again and does not go through the shared entry
// list.
class EntryBundles : public p::Bundles {
 public:
  std::optional<p::BundleInfo> open_bundle(std::string_view path) override {
    const auto entry = read_desktop_entry(std::string(path));
    if (!entry) return std::nullopt;
    p::BundleInfo info;
    info.identifier = entry->id;
    // The values are stored under the Info.plist key names that macOS bundles use. An entry
    // without a Name or Exec leaves those keys out instead of storing empty strings.
    info.strings["CFBundleIdentifier"] = entry->id;
    if (const auto name = entry->key("Name"); !name.empty()) {
      info.strings["CFBundleName"] = name;
      info.strings["CFBundleDisplayName"] = name;
    }
    // Takes the text before the first space, so "/usr/bin/gedit %U" gives "/usr/bin/gedit", folder
    // included. Without a space, find returns npos and the whole value is taken.
    if (const auto exec = entry->key("Exec"); !exec.empty()) info.strings["CFBundleExecutable"] = exec.substr(0, exec.find(' '));
    return info;
  }
  // Desktop entries have no extension case to weigh.
  bool is_application(std::string_view path, p::ExtensionCase) override {
    return is_installed_application(std::string(path), entry_folders());
  }
  // File managers show a desktop entry by its Name.
  std::string shown_name(std::string_view path) override {
    const auto entry = read_desktop_entry(std::string(path));
    return entry ? entry->key("Name") : std::string();
  }
};

// Gives the windows as records of the macOS window list and takes their pictures. The number in a
// record is the window system's own id, so a caller can hand it back to select one window in
// either method.
class DesktopWindowServer : public p::WindowServer {
  static constexpr double kFloatingLayer = 3;      // kCGFloatingWindowLevel
  static constexpr double kPopUpMenuLayer = 101;   // kCGPopUpMenuWindowLevel

  // `names` maps a pid to its application's name. A pid that is not positive leaves the owner
  // unset.
  static p::WindowRecord record_of(const ClientWindow& c, double layer, bool on_screen,
                                   const std::map<std::int32_t, std::optional<std::string>>& names) {
    p::WindowRecord r;
    if (c.pid > 0) r.owner_pid = c.pid;
    r.layer = layer;
    r.number = c.id;
    r.bounds = p::WindowBounds{c.bounds.x, c.bounds.y, c.bounds.width, c.bounds.height};
    if (const auto it = names.find(c.pid); it != names.end()) r.owner_name = it->second;
    r.name = c.title;
    r.on_screen = on_screen;
    return r;
  }

 public:
  explicit DesktopWindowServer(std::shared_ptr<WindowSystem> display, std::shared_ptr<Entries> entries)
      : display_(std::move(display)), entries_(std::move(entries)) {}

  std::optional<std::vector<p::WindowRecord>> copy_window_info(std::uint32_t option, std::uint32_t relative) override {
    std::map<std::int32_t, std::optional<std::string>> names;
    // These names come from processes with managed windows only, so a popup whose process has none
    // gets a record without an owner name.
    for (const auto& app : running(*display_, *entries_)) names[app.pid] = app.localized_name;
    std::vector<p::WindowRecord> records;
    // Popups lie over every managed window, at the layer of menus.
    for (const auto& c : display_->popups_front_to_back()) {
      // Popups are listed only when the whole list is wanted, not when one window is asked for,
      // and those without a known process are skipped.
      if (c.pid <= 0 || (option & p::window_list::kOptionIncludingWindow)) continue;
      records.push_back(record_of(c, kPopUpMenuLayer, true, names));
    }
    for (const auto& c : display_->clients_front_to_back()) {
      const bool on_screen = c.mapped && !c.minimized;
      // The two options narrow the list together: asking for one window by number with
      // on-screen-only set gives an empty list while that window is minimized.
      if ((option & p::window_list::kOptionOnScreenOnly) && !on_screen) continue;
      if ((option & p::window_list::kOptionIncludingWindow) && c.id != relative) continue;
      records.push_back(record_of(c, c.above ? kFloatingLayer : 0.0, on_screen, names));
    }
    return records;
  }

  std::optional<p::Image> create_image(const p::Rect& bounds, std::uint32_t option, std::uint32_t window_id,
                                       std::uint32_t) override {
    // A single window needs both the option and a nonzero id. Otherwise 0 is passed on, meaning no
    // particular window, and `bounds` alone says what is grabbed.
    const bool one_window = (option & p::window_list::kOptionIncludingWindow) && window_id != 0;
    return display_->grab(one_window ? window_id : 0, bounds);
  }

 private:
  std::shared_ptr<WindowSystem> display_;
  std::shared_ptr<Entries> entries_;
};

// Lists what can be captured and makes streams for it. There is one display, numbered 1, and both
// methods rely on that number.
class DesktopScreenCapture : public p::ScreenCapture {
 public:
  DesktopScreenCapture(std::shared_ptr<WindowSystem> display, std::shared_ptr<Entries> entries,
                       OpenWindowSystem open_for_stream)
      : display_(std::move(display)), entries_(std::move(entries)), open_for_stream_(std::move(open_for_stream)) {}

  // The timeout is not used: the content is put together during the call from what the window
  // system reports.
  std::expected<p::ShareableContent, p::StreamFailure> shareable_content(std::chrono::milliseconds) override {
    p::ShareableContent content;
    for (const auto& app : running(*display_, *entries_)) {
      // These fields have no unset state, so a missing identifier or name becomes an empty string.
      content.applications.push_back({app.pid, app.bundle_identifier.value_or(""), app.localized_name.value_or("")});
    }
    // The single display covers the window system's whole screen area.
    content.displays.push_back({1, display_->screen_bounds()});
    return content;
  }
  std::unique_ptr<p::Stream> create_stream(const p::ContentFilter& filter,
                                           const p::StreamConfiguration& configuration) override {
    // Any id other than the one listed by shareable_content gives null, and no stream is made.
    if (filter.display_id != 1) return nullptr;
    // The opening function is copied, not moved, so later streams can be made from the same
    // object.
    return make_stream(open_for_stream_, filter, configuration);
  }

 private:
  std::shared_ptr<WindowSystem> display_;
  std::shared_ptr<Entries> entries_;
  OpenWindowSystem open_for_stream_;
};

// A bus connection made on first use and kept while it stays open, so a lock
// check every few hundred milliseconds does not connect each time.
class KeptBus {
 public:
  explicit KeptBus(std::optional<std::string> address) : address_(std::move(address)) {}
  // Gives null when there is no address or the connection fails. A failure is not remembered, so
  // the next call tries again. The caller gets its own share, which keeps the connection object
  // alive even if another thread replaces it here.
  std::shared_ptr<AccessibilityBus> get() {
    // Held through the connecting too, so two threads arriving at once make one connection between
    // them.
    std::lock_guard lock(mutex_);
    // A closed connection has to be dropped before the check below, so that the same call can
    // replace it.
    if (bus_ && bus_->closed()) bus_.reset();
    if (!bus_ && address_) {
      if (auto made = AccessibilityBus::connect(*address_)) bus_ = std::move(*made);
    }
    return bus_;
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> address_;
  std::shared_ptr<AccessibilityBus> bus_;
};

// Locked only when the session's screen saver (GNOME Shell's own on GNOME) or
// the login manager says so; X11 itself has no lock state to ask (its own
// blanker is not a lock).
class DesktopConsole : public p::Console {
 public:
  DesktopConsole(std::shared_ptr<WindowSystem> display, std::optional<std::string> session_bus)
      : display_(std::move(display)), session_bus_(std::move(session_bus)),
        system_bus_(std::string("unix:path=/run/dbus/system_bus_socket")) {}

  std::optional<p::Value> registry_property(std::string_view, std::string_view) override { return std::nullopt; }
  std::optional<std::map<std::string, p::Value>> session_dictionary() override {
    // A screen without width is reported as no session at all, which is a different answer from a
    // session that is not locked.
    if (display_->screen_bounds().width <= 0) return std::nullopt;
    // logind is asked only when no screen saver reports itself active, because the second operand
    // is skipped once the first is true.
    return std::map<std::string, p::Value>{
        {std::string(p::kSessionScreenIsLockedKey), screen_saver_active() || login_session_locked()}};
  }

 private:
  // The first service that answers decides, even when it says "not active"; only a failed call
  // moves on to the next name. With no bus or no answer the result is false.
  bool screen_saver_active() {
    const auto bus = session_bus_.get();
    if (!bus) return false;
    for (const auto& [name, path] : {std::pair{"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"},
                                     std::pair{"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver"}}) {
      // The name appears twice because these services use the same string as bus name and as
      // interface.
      Reply r = bus->call({name, path, name, "GetActive"}, kProbeTimeout);
      if (r.error != ax::kSuccess) continue;
      return boolean_of(r.body.get());
    }
    return false;
  }

  // logind's LockedHint of the caller's own session, where there is a system bus.
  bool login_session_locked() {
    const auto bus = system_bus_.get();
    if (!bus) return false;
    Reply r = bus->call({"org.freedesktop.login1", "/org/freedesktop/login1/session/auto",
                         "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.freedesktop.login1.Session", "LockedHint")},
                        kProbeTimeout);
    if (r.error != ax::kSuccess) return false;
    // Properties.Get wraps its result in a variant, so the boolean has to be taken out first. The
    // null test guards g_variant_get_boolean, which may be called only on a boolean.
    const VariantPtr value = property_value(r.body.get(), G_VARIANT_TYPE_BOOLEAN);
    return value && g_variant_get_boolean(value.get()) != FALSE;
  }

  std::shared_ptr<WindowSystem> display_;
  KeptBus session_bus_;
  KeptBus system_bus_;
};

// Granted when the accessibility bus's registry answers and the display's pixels can be read.
class DesktopPrivacy : public p::Privacy {
 public:
  DesktopPrivacy(std::shared_ptr<WindowSystem> display, std::shared_ptr<AtspiAccessibility> accessibility)
      : display_(std::move(display)), accessibility_(std::move(accessibility)) {}
  // What counts is that an answer came within the timeout; its contents are not looked at.
  bool accessibility_trusted() override { return accessibility_->applications(kProbeTimeout).has_value(); }
  // There is nothing to prompt for here, so the flag is ignored and the plain check answers.
  bool accessibility_trusted_with_prompt(bool) override { return accessibility_trusted(); }
  // Tries a real grab of the single pixel at the top left corner, so the answer reflects what a
  // capture would meet now.
  bool screen_capture_preflight() override { return display_->grab(0, {0, 0, 1, 1}).has_value(); }
  bool screen_capture_request() override { return screen_capture_preflight(); }

 private:
  std::shared_ptr<WindowSystem> display_;
  std::shared_ptr<AtspiAccessibility> accessibility_;
};

// The application folders are the desktop-entry folders, the user's first. The
// launch tool is this desktop's own (beside the running program); the other
// tools keep their macOS places, which do not exist here, so their users fail
// cleanly instead of running something else of the same name.
class DesktopPaths : public p::SystemPaths {
 public:
  std::string folder(p::SystemFolder which) override {
    switch (which) {
      // Without HOME there is no user folder, and a path meant not to exist takes its place.
      case p::SystemFolder::Applications: return user_entry_folder().value_or("/nonexistent");
      case p::SystemFolder::SystemApplications: return kLocalEntryFolder;
      case p::SystemFolder::SystemUtilities: return kSystemEntryFolder;
    }
    return "/nonexistent";
  }
  std::string tool(p::SystemTool which) override {
    if (which != p::SystemTool::Open) return p::macos_path(which);
    std::error_code ec;
    // The link leads to the running program itself, so the working directory and PATH play no
    // part: a program at /opt/app/bin/server gets the tool in /opt/app/bin. If the link can't be
    // read, the result lies under /nonexistent.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (ec ? std::filesystem::path("/nonexistent") : self.parent_path()) / "brisq-cua-x11-open";
  }
};

// What a session type brings: its windows, its input, its clipboard, and a
// way to reach its windows again from the capture stream's thread.
struct DisplayParts {
  // Shared, because the input may hold the same window system and the backend hands it to several
  // of its members.
  std::shared_ptr<WindowSystem> windows;
  std::unique_ptr<p::EventPoster> input;
  std::unique_ptr<p::Pasteboard> clipboard;
  // On X11 each call opens a new connection, while on GNOME it returns the window system already
  // in use.
  OpenWindowSystem open_for_stream;
};

// Owns one set of facilities over a single window system, accessibility bus and entry list. It
// expects connections that are already open: the make functions below do everything that can fail
// with a message.
class DesktopBackend : public p::HeadlessBackend {
 public:
  // The bus is copied into its own member and into the event hub before the accessibility object
  // takes the last share by move. `parts` is taken by value so that its unique pointers can be
  // moved out.
  DesktopBackend(DisplayParts parts, std::shared_ptr<AccessibilityBus> bus, const Settings& settings)
      : display_(parts.windows),
        bus_(bus),
        entries_(std::make_shared<Entries>()),
        workspace_(display_, entries_),
        windows_(display_, entries_),
        capture_(display_, entries_, std::move(parts.open_for_stream)),
        events_(std::make_shared<EventHub>(bus)),
        accessibility_(std::make_shared<AtspiAccessibility>(std::move(bus), shown_windows_of(display_), events_)),
        console_(display_, settings.session_bus),
        privacy_(display_, accessibility_),
        input_(std::move(parts.input)),
        clipboard_(std::move(parts.clipboard)) {}

  // This and the accessors below return references to what the backend holds, so they must not be
  // used after it is gone.
  p::Workspace& workspace() override { return workspace_; }
  p::Bundles& bundles() override { return bundles_; }
  p::WindowServer& windows() override { return windows_; }
  p::ScreenCapture& screen_capture() override { return capture_; }
  p::Accessibility& accessibility() override { return *accessibility_; }
  p::AccessibilityEvents& events() override { return *events_; }
  p::Console& console() override { return console_; }
  p::Privacy& privacy() override { return privacy_; }
  p::SystemPaths& system() override { return paths_; }
  p::EventPoster& input() override { return *input_; }
  p::Pasteboard& pasteboard() override { return *clipboard_; }
  // Losing either connection is enough. Neither member is replaced after construction, so a lost
  // backend does not recover by itself.
  bool lost() override { return display_->lost() || bus_->closed(); }

 private:
  // Static, because it runs while the members are still being built. The returned function holds
  // its own share of the window system instead of a pointer to the backend, so it does not depend
  // on the backend's lifetime.
  static ShownWindows shown_windows_of(std::shared_ptr<WindowSystem> display) {
    return [display](std::int32_t pid) {
      // Read once, so all windows are compared with the same active one. When there is none, the
      // comparison with the empty optional is false for each window.
      const auto active = display->active_window();
      std::vector<ShownWindow> shown;
      for (const auto& c : display->clients_of(pid)) {
        if (c.mapped && !c.minimized) {
          shown.push_back({c.title, c.bounds, c.id == active, c.dialog, c.buffer, c.relative_extents, false});
        }
      }
      for (const auto& c : display->popups_front_to_back()) {
        // Popups follow the managed windows and are never marked active or as dialogs; the last
        // flag tells them apart.
        if (c.pid == pid) shown.push_back({c.title, c.bounds, false, false, c.buffer, c.relative_extents, true});
      }
      return shown;
    };
  }

  // Members are constructed in this order, whatever the initializer list says. The display, bus
  // and entries must come before the members built from them, the event hub before the
  // accessibility object, and that one before the privacy check.
  std::shared_ptr<WindowSystem> display_;
  std::shared_ptr<AccessibilityBus> bus_;
  std::shared_ptr<Entries> entries_;
  DesktopWorkspace workspace_;
  EntryBundles bundles_;
  DesktopWindowServer windows_;
  DesktopScreenCapture capture_;
  std::shared_ptr<EventHub> events_;
  std::shared_ptr<AtspiAccessibility> accessibility_;
  DesktopConsole console_;
  DesktopPrivacy privacy_;
  DesktopPaths paths_;
  std::unique_ptr<p::EventPoster> input_;
  std::unique_ptr<p::Pasteboard> clipboard_;
};

// The property on the X root window comes first, and an empty one counts as missing. Only then is
// the session bus asked, with a wait of two seconds.
std::expected<std::string, std::string> accessibility_bus_address(X11Display& display, const Settings& settings) {
  if (auto address = display.root_string_property("AT_SPI_BUS"); address && !address->empty()) return *address;
  if (!settings.session_bus) return std::unexpected("the display names no accessibility bus and no session bus is set");
  return accessibility_bus_address_from_session(*settings.session_bus, std::chrono::milliseconds(2000));
}

// Each step returns its own error at once, and what was opened before it is released by its owner
// going out of scope.
std::expected<std::shared_ptr<p::Backend>, std::string> make_x11_backend(const Settings& settings) {
  // Xlib reads the authority file from the environment only.
  if (settings.xauthority) ::setenv("XAUTHORITY", settings.xauthority->c_str(), 0);
  auto display = X11Display::open(settings.display);
  if (!display) return std::unexpected(display.error());
  auto address = accessibility_bus_address(**display, settings);
  if (!address) return std::unexpected(address.error());
  auto bus = AccessibilityBus::connect(*address);
  if (!bus) return std::unexpected(bus.error());
  // The input shares the display opened above, so that pointer may be moved away only at the end.
  // The clipboard below is opened by display name instead.
  auto input = XTestInput::open(*display);
  if (!input) return std::unexpected(input.error());
  auto clipboard = X11Clipboard::open(settings.display);
  if (!clipboard) return std::unexpected(clipboard.error());
  // The name is copied into the function because it is called later, when `settings` may no longer
  // exist.
  OpenWindowSystem reopen = [name = settings.display]() -> std::expected<std::shared_ptr<WindowSystem>, std::string> {
    return X11Display::open(name);
  };
  return std::make_shared<DesktopBackend>(
      DisplayParts{std::move(*display), std::move(*input), std::move(*clipboard), std::move(reopen)}, std::move(*bus),
      settings);
}

// Windows, input and clipboard all go through the one shell connection, and the accessibility bus
// address is asked on the same session bus. That is why nothing can start without that bus.
std::expected<std::shared_ptr<p::Backend>, std::string> make_gnome_backend(const Settings& settings) {
  if (!settings.session_bus) return std::unexpected("GNOME Shell is reached on its session bus, and none is set");
  auto shell = GnomeShell::connect(*settings.session_bus);
  if (!shell) return std::unexpected(shell.error());
  auto address = accessibility_bus_address_from_session(*settings.session_bus, std::chrono::milliseconds(2000));
  if (!address) return std::unexpected(address.error());
  auto bus = AccessibilityBus::connect(*address);
  if (!bus) return std::unexpected(bus.error());
  auto windows = std::make_shared<GnomeShellWindows>(*shell);
  // Holds a share of the window system, so it stays valid for as long as a stream keeps this
  // function.
  OpenWindowSystem same = [windows]() -> std::expected<std::shared_ptr<WindowSystem>, std::string> { return windows; };
  return std::make_shared<DesktopBackend>(
      DisplayParts{windows, std::make_unique<GnomeShellInput>(*shell, windows),
                   std::make_unique<GnomeShellClipboard>(*shell, "gnome:" + settings.display), std::move(same)},
      std::move(*bus), settings);
}

}  // namespace

// Every session type other than GNOME on Wayland takes the X11 path. The connections are made
// here, so a desktop that can't be reached shows up as an error text and not as a backend that
// fails later.
std::expected<std::shared_ptr<p::Backend>, std::string> make_backend(const Settings& settings) {
  return settings.session == Session::GnomeWayland ? make_gnome_backend(settings) : make_x11_backend(settings);
}

}  // namespace linux_desktop
