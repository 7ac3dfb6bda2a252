// The backend over a real X11 display and AT-SPI bus with mousepad (GTK 3) and
// gnome-calculator (GTK 4) running.
#include <gio/gio.h>
#include <signal.h>

#include <atomic>

#include <chrono>
#include <set>
#include <thread>

#include "desktop_test_support.h"

namespace {

using namespace desktop_test;

class BackendTest : public DesktopTest {};

TEST_F(BackendTest, ListsApplicationsWithDesktopEntriesAndWindowsFrontToBack) {
  const auto mousepad = app_with_id(*backend_, "org.xfce.mousepad");
  const auto calculator = app_with_id(*backend_, "org.gnome.Calculator");
  ASSERT_TRUE(mousepad && calculator);
  // The session numbers its applications by start order, and index 0 is mousepad; later tests rely
  // on this when they stop or close it.
  EXPECT_EQ(mousepad->pid, session_->app_pid(0));
  EXPECT_EQ(mousepad->bundle_url_path, "/usr/share/applications/org.xfce.mousepad.desktop");
  EXPECT_EQ(mousepad->localized_name, "Mousepad");
  EXPECT_EQ(calculator->localized_name, "Calculator");
  const auto bundle = backend_->bundles().open_bundle(*calculator->bundle_url_path);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->identifier, "org.gnome.Calculator");

  const auto windows = backend_->windows().copy_window_info(p::window_list::kOptionOnScreenOnly, 0);
  ASSERT_TRUE(windows);
  std::set<std::int32_t> owners;
  for (const auto& w : *windows) {
    // Each of these is optional, so the assertion has to come before the dereferences below it. It
    // also proves that every listed window carries all four.
    ASSERT_TRUE(w.owner_pid && w.number && w.bounds && w.layer);
    EXPECT_GT(*w.bounds->width, 0);
    owners.insert(static_cast<std::int32_t>(*w.owner_pid));
  }
  EXPECT_TRUE(owners.contains(mousepad->pid) && owners.contains(calculator->pid));

  // Activating a window brings it to the front of the list and makes its application frontmost.
  ASSERT_TRUE(activate(calculator->pid));
  const auto front = backend_->windows().copy_window_info(p::window_list::kOptionOnScreenOnly, 0);
  ASSERT_TRUE(front && !front->empty());
  EXPECT_EQ(front->front().owner_pid, calculator->pid);
}

// The window list is kept between looks: a place another client changes must
// still show at the next one.
TEST_F(BackendTest, TheWindowListFollowsWhatOtherClientsChange) {
  const auto calculator = app_with_id(*backend_, "org.gnome.Calculator");
  ASSERT_TRUE(calculator);
  // Asks for a new list on every call, which is what lets the poll below see a change. The record
  // is returned as a copy because the list dies with the call. Owner pids are optional doubles in
  // the records, so the integer pid is converted to the same type for the search.
  auto window_of = [&]() -> std::optional<p::WindowRecord> {
    const auto windows = backend_->windows().copy_window_info(p::window_list::kOptionOnScreenOnly, 0);
    if (!windows) return std::nullopt;
    const auto w = std::ranges::find(*windows, std::optional<double>(calculator->pid), &p::WindowRecord::owner_pid);
    return w == windows->end() ? std::nullopt : std::optional(*w);
  };
  const auto before = window_of();
  ASSERT_TRUE(before && before->number && before->bounds);
  // The window number is a double; without the cast to_string would give something like
  // "4194311.000000", which is no window id for xdotool.
  const auto id = std::to_string(static_cast<std::uint32_t>(*before->number));
  // Both offsets are nonzero, so a true move changes x and y alike, as the check below demands.
  const double x = *before->bounds->x + 40, y = *before->bounds->y + 30;
  // With --sync xdotool returns only after the window has moved, so the poll that follows measures
  // how the backend notices the change rather than how long the move takes.
  ASSERT_EQ(run_in_session("/usr/bin/xdotool", {"windowmove", "--sync", id, std::to_string(static_cast<int>(x)),
                                                std::to_string(static_cast<int>(y))})
                .exit_code,
            0);
  EXPECT_TRUE(testlib::eventually(
      [&] {
        // Asks only that both coordinates differ from the old ones, not that they equal the
        // target, since a window manager may place the frame slightly apart from the requested
        // point.
        const auto now = window_of();
        return now && now->bounds && now->bounds->x != before->bounds->x && now->bounds->y != before->bounds->y;
      },
      std::chrono::seconds(5)))
      << describe();
}

TEST_F(BackendTest, WindowImageShowsTheRealWindow) {
  const auto calculator = app_with_id(*backend_, "org.gnome.Calculator");
  ASSERT_TRUE(calculator);
  const auto windows = backend_->windows().copy_window_info(p::window_list::kOptionOnScreenOnly, 0);
  ASSERT_TRUE(windows);
  const auto w = std::ranges::find(*windows, std::optional<double>(calculator->pid), &p::WindowRecord::owner_pid);
  ASSERT_NE(w, windows->end());
  const auto& b = *w->bounds;
  // The window's own bounds serve as the capture area, so the size checks below expect one pixel
  // per screen unit.
  const auto image = backend_->windows().create_image({*b.x, *b.y, *b.width, *b.height},
                                                      p::window_list::kOptionIncludingWindow,
                                                      static_cast<std::uint32_t>(*w->number), 0);
  ASSERT_TRUE(image && image->data);
  EXPECT_EQ(image->width, static_cast<std::uint32_t>(*b.width));
  EXPECT_EQ(image->height, static_cast<std::uint32_t>(*b.height));
  std::set<std::uint32_t> colours;
  // Samples every seventh pixel: at 4 bytes each the offsets run 0, 28, 56 and so on. The i + 3
  // bound keeps the fourth byte read below inside the buffer.
  for (std::size_t i = 0; i + 3 < image->data->size(); i += 4 * 7) {
    const auto* px = image->data->data() + i;
    // Packs the three colour bytes into one number, so the set counts distinct colours. The fourth
    // byte stays out and is checked on its own to be fully opaque.
    colours.insert(px[0] | (px[1] << 8) | (px[2] << 16));
    EXPECT_EQ(px[3], 0xFF);
  }
  // An image of one flat colour would leave a single entry in the set, so a capture of the right
  // size but without content fails here.
  EXPECT_GT(colours.size(), 2u) << "a blank image";
}

TEST_F(BackendTest, AccessibilityTreeOfMousepadShowsTypedTextTitleAndMenuBar) {
  const auto mousepad = app_with_id(*backend_, "org.xfce.mousepad");
  ASSERT_TRUE(mousepad);
  const std::string line = "brisq line 42";
  // xdotool types into whichever window has the focus, so mousepad has to be in front before the
  // keys are sent.
  ASSERT_TRUE(activate(mousepad->pid));
  ASSERT_EQ(run_in_session("/usr/bin/xdotool", {"type", "--delay", "20", line}).exit_code, 0);

  auto& access = backend_->accessibility();
  std::string value;
  // Typed text reaches the accessibility tree with a delay, so each attempt starts again from a
  // new application element. value lives outside the lambda so that a failure prints the last text
  // read.
  ASSERT_TRUE(testlib::eventually(
      [&] {
        const auto app = access.create_application(mousepad->pid);
        if (!app) return false;
        const auto window = access.copy_attribute_value(*app, "AXFocusedWindow");
        if (!window.value || !window.value->get<p::Element>()) return false;
        const auto area = find_role(access, *window.value->get<p::Element>(), "AXTextArea");
        // A missing text area sets value to empty instead of leaving the text of an earlier
        // attempt in the failure message.
        value = area ? string_value(access.copy_attribute_value(*area, "AXValue")) : "";
        return value.find(line) != std::string::npos;
      },
      std::chrono::seconds(20)))
      << "text area value: " << value;

  // The elements made inside the poll are gone, so the fixed checks start from a new one, and w is
  // kept for all the reads that follow.
  const auto app = access.create_application(mousepad->pid);
  ASSERT_TRUE(app);
  EXPECT_EQ(access.get_pid(*app).pid, mousepad->pid);
  const auto window = access.copy_attribute_value(*app, "AXFocusedWindow");
  ASSERT_TRUE(window.value && window.value->get<p::Element>());
  const p::Element w = *window.value->get<p::Element>();
  EXPECT_EQ(string_value(access.copy_attribute_value(w, "AXRole")), "AXWindow");
  EXPECT_NE(string_value(access.copy_attribute_value(w, "AXTitle")).find("Mousepad"), std::string::npos);
  const auto frame = access.copy_attribute_value(w, "AXFrame");
  ASSERT_TRUE(frame.value && frame.value->get<p::Rect>());
  EXPECT_GT(frame.value->get<p::Rect>()->width, 100);

  // The menu bar is drawn in the window and read with it: no application menu
  // bar; its items read as menu bar items that show their menus.
  EXPECT_EQ(access.copy_attribute_value(*app, "AXMenuBar").error, p::ax::kAttributeUnsupported);
  const auto bar = find_role(access, w, "AXMenuBar");
  ASSERT_TRUE(bar);
  const auto items = children(access, *bar);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(string_value(access.copy_attribute_value(items.front(), "AXRole")), "AXMenuBarItem");
  EXPECT_EQ(string_value(access.copy_attribute_value(items.front(), "AXTitle")), "File");
  const auto actions = access.copy_action_names(items.front());
  ASSERT_TRUE(actions.names);
  // Compares whole vectors, so the order of the actions counts as well as their names.
  EXPECT_EQ(*actions.names, (std::vector<std::string>{"AXPress", "AXShowMenu"}));

  // A batch answers slot by slot; an attribute the element lacks is an error value.
  const std::vector<std::string> names{"AXRole", "AXEnabled", "AXNoSuchAttribute"};
  // The call as a whole succeeds although one attribute is unknown; the failure sits in that
  // attribute's slot. Values come back in the order of names, and the size is asserted before they
  // are indexed.
  const auto batch = access.copy_multiple_attribute_values(w, names);
  ASSERT_EQ(batch.error, p::ax::kSuccess);
  ASSERT_TRUE(batch.values && batch.values->size() == 3);
  EXPECT_EQ((*batch.values)[0], p::Value(std::string("AXWindow")));
  EXPECT_EQ((*batch.values)[1], p::Value(true));
  EXPECT_EQ((*batch.values)[2], p::Value(p::AXErrorValue{p::ax::kAttributeUnsupported}));

  // The application gives no identifier; the element's place in the tree is its
  // structural identity, the same across snapshots.
  const auto area = find_role(access, w, "AXTextArea");
  ASSERT_TRUE(area);
  EXPECT_EQ(access.copy_attribute_value(*area, "AXIdentifier").error, p::ax::kNoValue);
  // An absent identifier becomes an empty string, which fails the prefix check below with a
  // message instead of being dereferenced.
  const std::string id = access.structural_identifier(*area).value_or("");
  EXPECT_TRUE(id.starts_with("Window[0]/")) << id;
  // Builds a second tree from a new application element, so the comparison below is between two
  // separate reads and not one element with itself.
  const auto again = access.create_application(mousepad->pid);
  const auto again_window = access.copy_attribute_value(*again, "AXFocusedWindow");
  const auto again_area = find_role(access, *again_window.value->get<p::Element>(), "AXTextArea");
  ASSERT_TRUE(again_area);
  EXPECT_EQ(access.structural_identifier(*again_area).value_or(""), id);
  // Element equality has to hold across the two reads as well as equality of the identifier
  // strings.
  EXPECT_TRUE(*again_area == *area);
}

TEST_F(BackendTest, CalculatorFramesAreInScreenCoordinates) {
  const auto calculator = app_with_id(*backend_, "org.gnome.Calculator");
  ASSERT_TRUE(calculator);
  auto& access = backend_->accessibility();
  const auto app = access.create_application(calculator->pid);
  ASSERT_TRUE(app);
  const auto window = access.copy_attribute_value(*app, "AXFocusedWindow");
  ASSERT_TRUE(window.value && window.value->get<p::Element>());
  const auto frame = access.copy_attribute_value(*window.value->get<p::Element>(), "AXFrame");
  ASSERT_TRUE(frame.value && frame.value->get<p::Rect>());
  const auto windows = backend_->windows().copy_window_info(p::window_list::kOptionOnScreenOnly, 0);
  const auto w = std::ranges::find(*windows, std::optional<double>(calculator->pid), &p::WindowRecord::owner_pid);
  ASSERT_NE(w, windows->end());
  // The toolkit reports window-relative extents; the backend adds the window's place on screen.
  const p::Rect r = *frame.value->get<p::Rect>();
  // The toolkit's frame and the window list may disagree about borders and shadows, so up to 60
  // units either way are accepted. The button checks below allow only one unit, because a button
  // has to lie within the listed window.
  EXPECT_NEAR(r.x, *w->bounds->x, 60);
  EXPECT_NEAR(r.y, *w->bounds->y, 60);
  const auto button = find_role(access, *window.value->get<p::Element>(), "AXButton");
  ASSERT_TRUE(button);
  const auto button_frame = access.copy_attribute_value(*button, "AXFrame");
  ASSERT_TRUE(button_frame.value && button_frame.value->get<p::Rect>());
  const p::Rect bf = *button_frame.value->get<p::Rect>();
  // A button left in window coordinates would fail here once the window stands away from the
  // screen's corner: at window x 300, a button at 12 has to read as about 312.
  EXPECT_GE(bf.x, *w->bounds->x - 1);
  EXPECT_GE(bf.y, *w->bounds->y - 1);
  EXPECT_LE(bf.x + bf.width, *w->bounds->x + *w->bounds->width + 1);
}

TEST_F(BackendTest, PressingCalculatorButtonsComputes) {
  const auto calculator = app_with_id(*backend_, "org.gnome.Calculator");
  ASSERT_TRUE(calculator);
  auto& access = backend_->accessibility();
  std::vector<p::Element> buttons;
  // GTK 4 may name a button after its label twice ("7 7").
  auto titled = [&](const std::string& title) -> std::optional<p::Element> {
    // Reads the shared buttons vector by reference, so it searches whatever the latest poll
    // collected and returns the first match.
    for (const auto& b : buttons) {
      const std::string name = string_value(access.copy_attribute_value(b, "AXTitle"));
      if (name == title || name == title + " " + title) return b;
    }
    return std::nullopt;
  };
  // The keypad appears once the toolkit has laid the window out.
  ASSERT_TRUE(testlib::eventually(
      [&] {
        // Each attempt fills the vector anew; without this, buttons of an earlier, half-built
        // window would stay in it and could be pressed later.
        buttons.clear();
        const auto app = access.create_application(calculator->pid);
        // With no application an empty result stands in, so the next line handles a missing
        // application and a missing window alike.
        const auto window = app ? access.copy_attribute_value(*app, "AXFocusedWindow") : p::CopyValueResult{};
        if (!window.value || !window.value->get<p::Element>()) return false;
        find_all(access, *window.value->get<p::Element>(), "AXButton", buttons);
        // The equals key stands for the whole keypad: once it is found, the digit keys are
        // expected in the same collection.
        return titled("=").has_value();
      },
      std::chrono::seconds(20)))
      << [&] {
           // This lambda is called on the spot, but only when the assertion fails, and lists the
           // titles that were found.
           std::string titles;
           for (const auto& b : buttons) titles += string_value(access.copy_attribute_value(b, "AXTitle")) + ",";
           return titles;
         }();
  // An unknown title gives kInvalidUIElement from the lambda itself, without a call to the
  // backend, so a key that is not found reads as a failed press.
  auto press = [&](const std::string& title) {
    const auto button = titled(title);
    return button ? access.perform_action(*button, "AXPress") : p::ax::kInvalidUIElement;
  };
  // Computes 7 × 6, whose result 42 is looked for below and does not occur in the typed keys. The
  // assertion stops at the first key that fails, as later presses would compute something else.
  for (const char* key : {"7", "×", "6", "="}) ASSERT_EQ(press(key), p::ax::kSuccess) << key;
  EXPECT_EQ(press("no such button"), p::ax::kInvalidUIElement);
  // The poll above found at least the equals key, so front() has an element. The button exists and
  // only the action is unknown, which needs an error of its own.
  EXPECT_EQ(access.perform_action(buttons.front(), "AXFrobnicate"), p::ax::kActionUnsupported);
  // The result shows in the calculator's text; the tree is read afresh after an action.
  std::string shown;
  EXPECT_TRUE(testlib::eventually(
      [&] {
        const auto fresh = access.create_application(calculator->pid);
        const auto w = access.copy_attribute_value(*fresh, "AXFocusedWindow");
        if (!w.value || !w.value->get<p::Element>()) return false;
        // The calculator may expose several text areas, so all of them are gathered and not just
        // the first.
        std::vector<p::Element> texts;
        find_all(access, *w.value->get<p::Element>(), "AXTextArea", texts);
        shown.clear();
        // The separator keeps neighbouring fields apart: "4" and "2" give "4|2|", which does not
        // match 42.
        for (const auto& text : texts) shown += string_value(access.copy_attribute_value(text, "AXValue")) + "|";
        return shown.find("42") != std::string::npos;
      },
      std::chrono::seconds(20)))
      << shown;
}

TEST_F(BackendTest, StoppedApplicationFailsWithinTheMessagingTimeout) {
  const auto mousepad = app_with_id(*backend_, "org.xfce.mousepad");
  ASSERT_TRUE(mousepad);
  auto& access = backend_->accessibility();
  const auto app = access.create_application(mousepad->pid);
  ASSERT_TRUE(app);
  // The time limit of 0.2 seconds is set on this element before the application is stopped, and
  // the reads below go through the same element.
  ASSERT_EQ(access.set_messaging_timeout(*app, 0.2f), p::ax::kSuccess);
  // SIGSTOP leaves the process alive and on the bus but unable to answer, which is a different
  // case from a closed application. Nothing between here and SIGCONT may return early, so no
  // ASSERT belongs there: mousepad would stay stopped.
  ASSERT_EQ(kill(mousepad->pid, SIGSTOP), 0);
  const auto started = std::chrono::steady_clock::now();
  const auto window = access.copy_attribute_value(*app, "AXFocusedWindow");
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // The same look's next read does not wait out the time again.
  const auto again = access.copy_attribute_value(*app, "AXTitle");
  // Subtracts the first read's share: if that took 210 ms and the clock now stands at 212 ms, the
  // second read took 2 ms.
  const auto again_elapsed = std::chrono::steady_clock::now() - started - elapsed;
  // Resumed before the results are judged, so a failing check cannot leave the process stopped.
  kill(mousepad->pid, SIGCONT);
  EXPECT_EQ(window.error, p::ax::kCannotComplete);
  // Well below D-Bus's own 25-second default, with room for a loaded machine.
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  // The lower bound shows that the read really waited for an answer; it sits a little below the
  // 200 ms limit. The second read has to stay under the same 150 ms, so a second full wait would
  // fail.
  EXPECT_GE(elapsed, std::chrono::milliseconds(150));
  EXPECT_EQ(again.error, p::ax::kCannotComplete);
  EXPECT_LT(again_elapsed, std::chrono::milliseconds(150));
}

TEST_F(BackendTest, ClosedApplicationHasNoElement) {
  const auto mousepad = app_with_id(*backend_, "org.xfce.mousepad");
  ASSERT_TRUE(mousepad);
  auto& access = backend_->accessibility();
  const auto app = access.create_application(mousepad->pid);
  ASSERT_TRUE(app);
  // The element has to be created before the application ends, because the next line checks what
  // an element already held reports afterwards.
  session_->stop(session_->app_pid(0));
  const auto window = access.copy_attribute_value(*app, "AXFocusedWindow");
  // A closed application gives kInvalidUIElement, not the kCannotComplete of one that is merely
  // stopped, so callers can tell gone from slow.
  EXPECT_EQ(window.error, p::ax::kInvalidUIElement);
  EXPECT_FALSE(access.create_application(mousepad->pid));
  EXPECT_FALSE(app_with_id(*backend_, "org.xfce.mousepad"));
}

TEST_F(BackendTest, StreamDeliversFramesUntilStopped) {
  const auto calculator = app_with_id(*backend_, "org.gnome.Calculator");
  ASSERT_TRUE(calculator);
  std::shared_ptr<const p::PixelBuffer> last;
  stream_until_stopped(*backend_, calculator->pid, last);
}

TEST_F(BackendTest, SessionIsUnlockedAndPermissionsGranted) {
  const auto session = backend_->console().session_dictionary();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->at(std::string(p::kSessionScreenIsLockedKey)), p::Value(false));
  EXPECT_FALSE(backend_->console().registry_property(p::kRegistryRootPath, p::kConsoleLockedProperty));
  EXPECT_TRUE(backend_->privacy().accessibility_trusted());
  EXPECT_TRUE(backend_->privacy().screen_capture_preflight());
}

// A screen saver on the session bus that says it is active, served on its own thread.
class ActiveScreenSaver {
 public:
  // Registers the object before asking for the bus name, so whoever finds the name finds the
  // object behind it, and starts the serving thread last. Calls that arrive earlier wait in
  // context_ until the thread runs it.
  explicit ActiveScreenSaver(const std::string& address) {
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // Leaves the object without a thread or registration; the destructor checks for both and still
    // releases the context.
    if (connection_ == nullptr) return;
    // GDBus delivers method calls to the context that is the thread's default at registration.
    // Pushing context_ first sends GetActive to thread_; otherwise the calls would go to the
    // default main context, which nobody runs in this class.
    g_main_context_push_thread_default(context_);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.ScreenSaver'><method name='GetActive'>"
        "<arg type='b' direction='out'/></method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* invocation, gpointer) {
          g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", TRUE));
        },
        nullptr, nullptr, {}};
    registered_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/ScreenSaver",
                                                    info->interfaces[0], &vtable, nullptr, nullptr, nullptr);
    // The registration holds its own reference to the interface description, so this one can be
    // given up at once.
    g_dbus_node_info_unref(info);
    // Has to match the push above, so that later GLib calls of the test thread do not use a
    // context owned by another thread.
    g_main_context_pop_thread_default(context_);
    GVariant* owned = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.ScreenSaver", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        nullptr);
    if (owned != nullptr) g_variant_unref(owned);
    // Each iteration blocks until there is something to dispatch, so setting stopping_ alone would
    // not end the thread.
    thread_ = std::thread([this] {
      while (!stopping_) g_main_context_iteration(context_, TRUE);
    });
  }
  ~ActiveScreenSaver() {
    // The flag has to be set before the wakeup. The other way round, the thread could wake, still
    // read false and block again, and the join below would hang.
    stopping_ = true;
    g_main_context_wakeup(context_);
    // Joining first means no handler is running while the object is unregistered and the
    // connection closed. The context goes last, since the thread was using it until then.
    if (thread_.joinable()) thread_.join();
    if (connection_ != nullptr) {
      g_dbus_connection_unregister_object(connection_, registered_);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_context_unref(context_);
  }

 private:
  // Created even when the connection fails, so the destructor can release it in either case.
  GMainContext* context_ = g_main_context_new();
  GDBusConnection* connection_ = nullptr;
  guint registered_ = 0;
  // Written by the thread that destroys the object and read by thread_, hence atomic.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

TEST_F(BackendTest, ActiveScreenSaverLocksTheSession) {
  // Has to be there before the session is read and stay until the test ends. The reply comes from
  // the saver's own thread, so the test thread may block while it asks.
  ActiveScreenSaver saver(session_->session_bus());
  const auto session = backend_->console().session_dictionary();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->at(std::string(p::kSessionScreenIsLockedKey)), p::Value(true));
}

}  // namespace
