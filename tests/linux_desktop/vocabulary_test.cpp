// The vocabularies between AT-SPI / D-Bus and the accessibility terms.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "atspi_bus.h"
#include "vocabulary.h"

namespace {

namespace ax = cua::platform::ax;
using linux_desktop::ValueSource;

// Tables of AT-SPI roles, action names, D-Bus error names and GLib errors are run through the
// mapping functions and compared with the expected accessibility terms. The tests share no state
// and need no bus, since even the errors are built locally. Each loop traces its current row and
// uses non-fatal expectations, so one wrong row is named in the output and does not hide the rows
// after it. A role row carries the parent's role as well, because the same role number can map
// differently below different parents.
struct RoleCase {
  std::uint32_t atspi;
  std::uint32_t parent;
  std::string_view role, subrole, description;
  ValueSource value;
};

TEST(Vocabulary, RolesMapToAccessibilityRoles) {
  // Role 33 shows why the parent is an input: it gives AXMenuBarItem below 34, AXMenuItem below 33
  // and AXMenu below 39. For role 23 an unknown parent (0) counts like the application (75) and
  // gives a window, while 39 gives a group. The password row expects no value source although the
  // plain entry expects Text, so a secret is not offered as the element's value. 9999 must give
  // the same mapping as 67, so a number past the known roles still needs a usable result.
  const RoleCase cases[] = {
      {23, 75, "AXWindow", "AXStandardWindow", "standard window", ValueSource::None},   // FRAME
      {16, 75, "AXWindow", "AXDialog", "dialog", ValueSource::None},                    // DIALOG
      {23, 0, "AXWindow", "AXStandardWindow", "standard window", ValueSource::None},    // FRAME, parent unknown
      {23, 39, "AXGroup", "", "group", ValueSource::None},                              // FRAME inside a window (Qt)
      {20, 75, "AXWindow", "AXStandardWindow", "standard window", ValueSource::None},   // FILLER top-level (Qt 6)
      {20, 39, "AXGroup", "", "group", ValueSource::None},                              // FILLER elsewhere
      {30, 39, "AXGroup", "", "group", ValueSource::None},                              // LAYERED_PANE
      {17, 39, "AXGroup", "", "directory pane", ValueSource::None},                     // DIRECTORY_PANE (Thunar)
      {26, 30, "AXImage", "", "icon", ValueSource::None},                               // ICON in an icon view
      {26, 39, "AXImage", "", "image", ValueSource::None},                              // ICON elsewhere
      {11, 39, "AXPopUpButton", "", "pop up button", ValueSource::Shown},               // COMBO_BOX
      {43, 39, "AXButton", "", "button", ValueSource::None},                            // PUSH_BUTTON
      {61, 49, "AXTextArea", "", "text entry area", ValueSource::Text},                 // TEXT
      {79, 39, "AXTextField", "", "text field", ValueSource::Text},                     // ENTRY
      {40, 39, "AXTextField", "AXSecureTextField", "secure text field", ValueSource::None},  // PASSWORD_TEXT
      {29, 39, "AXStaticText", "", "text", ValueSource::Name},                          // LABEL
      {7, 39, "AXCheckBox", "", "check box", ValueSource::Checked},                     // CHECK_BOX
      {51, 39, "AXSlider", "", "slider", ValueSource::Number},                          // SLIDER
      {34, 39, "AXMenuBar", "", "menu bar", ValueSource::None},                         // MENU_BAR
      {33, 34, "AXMenuBarItem", "", "menu bar item", ValueSource::None},                // MENU in MENU_BAR
      {33, 33, "AXMenuItem", "", "menu item", ValueSource::None},                       // MENU in MENU
      {33, 39, "AXMenu", "", "menu", ValueSource::None},                                // MENU elsewhere
      {75, 0, "AXApplication", "", "application", ValueSource::None},                   // APPLICATION
      {67, 39, "AXUnknown", "", "unknown", ValueSource::None},                          // UNKNOWN
      {9999, 39, "AXUnknown", "", "unknown", ValueSource::None},                        // beyond the enum
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.atspi);
    const auto& m = linux_desktop::map_role(c.atspi, c.parent);
    EXPECT_EQ(m.role, c.role);
    // An empty subrole in the table means the role has none, and it is compared like the others,
    // so an unexpected subrole fails too.
    EXPECT_EQ(m.subrole, c.subrole);
    EXPECT_EQ(m.description, c.description);
    EXPECT_EQ(m.value, c.value);
  }
}

TEST(Vocabulary, AnIconViewsItemIsTitledByItsText) {
  // The role table does not look at this flag. Only the parent differs between the two calls: 30
  // turns the flag on and 39 leaves it off.
  EXPECT_TRUE(linux_desktop::map_role(26, 30).titled_by_text);
  EXPECT_FALSE(linux_desktop::map_role(26, 39).titled_by_text);
}

TEST(Vocabulary, ModalWindowsReadAsDialogs) {
  // The parent argument is left at its default here, and role 23 must still map to a window for
  // the modal flag to have a subrole to change.
  EXPECT_EQ(linux_desktop::subrole_for(linux_desktop::map_role(23), true), "AXDialog");
  EXPECT_EQ(linux_desktop::subrole_for(linux_desktop::map_role(23), false), "AXStandardWindow");
  // Modality of a control does not make it a dialog.
  EXPECT_EQ(linux_desktop::subrole_for(linux_desktop::map_role(43), true), "");
}

TEST(Vocabulary, ActionsMapInAnyCase) {
  // An empty optional means that the name has no counterpart, which is different from falling back
  // to AXPress. It is expected for an unknown word, for the empty string and for "SetFocus". The
  // pairs "click" and "Click" pin that case is ignored.
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"click", "AXPress"},      {"Click", "AXPress"},         {"activate", "AXPress"},
      {"toggle", "AXPress"},     {"menu.popup", "AXShowMenu"}, {"popup", "AXShowMenu"},
      {"select", "AXPick"},      {"frobnicate", std::nullopt}, {"", std::nullopt},
      {"Press", "AXPress"},      {"ShowMenu", "AXShowMenu"},   {"SetFocus", std::nullopt},
  };
  for (const auto& [atspi, expected] : cases) {
    SCOPED_TRACE(atspi);
    EXPECT_EQ(linux_desktop::map_action(atspi), expected);
  }
}

TEST(Vocabulary, DbusErrorsMapToAXErrors) {
  // Different names may share a code: a missing object and a missing service both mean that the
  // element is gone. The last row, a name from outside the org.freedesktop.DBus errors, comes out
  // as the general failure.
  const std::pair<std::string_view, cua::platform::AXError> cases[] = {
      {"org.freedesktop.DBus.Error.UnknownObject", ax::kInvalidUIElement},
      {"org.freedesktop.DBus.Error.ServiceUnknown", ax::kInvalidUIElement},
      {"org.freedesktop.DBus.Error.UnknownMethod", ax::kAttributeUnsupported},
      {"org.freedesktop.DBus.Error.NotSupported", ax::kAttributeUnsupported},
      {"org.freedesktop.DBus.Error.InvalidArgs", ax::kIllegalArgument},
      {"org.freedesktop.DBus.Error.NoReply", ax::kCannotComplete},
      {"org.freedesktop.DBus.Error.AccessDenied", ax::kAPIDisabled},
      {"org.a11y.atspi.Error.Failed", ax::kFailure},
  };
  for (const auto& [name, code] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(linux_desktop::map_dbus_error(name), code);
  }
}

TEST(Vocabulary, CallFailuresMapToAXErrors) {
  struct Case {
    GError* error;
    cua::platform::AXError code;
  };
  // The first error is built the way GDBus builds one from a remote reply, with the D-Bus name
  // kept inside it; the others carry just a domain, a code and a message. A timeout and a missing
  // reply are reported under different domains but must agree on kCannotComplete, whereas a closed
  // connection means that the element is gone.
  const Case cases[] = {
      {g_dbus_error_new_for_dbus_error("org.freedesktop.DBus.Error.UnknownObject", "gone"), ax::kInvalidUIElement},
      {g_error_new_literal(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "timed out"), ax::kCannotComplete},
      {g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "closed"), ax::kInvalidUIElement},
      {g_error_new_literal(G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY, "no reply"), ax::kCannotComplete},
      {g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "other"), ax::kFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error->message);
    EXPECT_EQ(linux_desktop::error_code(c.error), c.code);
    // The table owns its errors and error_code only borrows them, so each is freed once, after its
    // last use. The trace keeps its own copy of the message and can outlive the error.
    g_error_free(c.error);
  }
  // By GLib's convention a null error means that the call succeeded.
  EXPECT_EQ(linux_desktop::error_code(nullptr), ax::kSuccess);
}

}  // namespace
