/*
 * Translates AT-SPI role numbers, action names and D-Bus error names into AX terms, and gives the
 * expected GVariant type of a method's reply, by linear search through constant tables. Role
 * lookup is layered: the three-argument overload settles the editable combo box and passes the
 * rest to the two-argument one, which tries the parent-specific rows before falling back to the
 * plain table. Action lookup is layered the same way, with role-specific rows first. No state is
 * kept between calls, so they need no set order, and references and views taken from the tables
 * stay valid for the life of the program.
 */
#include "vocabulary.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

namespace linux_desktop {
namespace {

namespace ax = cua::platform::ax;
using V = ValueSource;

// One row of the plain role table. The search compares the number and takes the first match, so a
// second row for the same number would never be reached. Rows may stand in any order, and gaps in
// the numbering are fine: 4 has no row and so ends up as AXUnknown.
struct RoleRow {
  std::uint32_t atspi;
  // Fields left out of a row take the defaults of RoleMapping, so a row that doesn't end in true
  // is not a window. That flag decides both the demotion to a plain group in map_role and the
  // modal case in subrole_for.
  RoleMapping mapping;
};

// AtspiRole value -> AXRole, AXSubrole, AXRoleDescription, value source.
constexpr auto kRoles = std::to_array<RoleRow>({
    {2, {"AXWindow", "AXDialog", "alert", V::None, true}},                       // ALERT
    {3, {"AXImage", "", "image", V::None}},                                      // ANIMATION
    {5, {"AXGroup", "", "calendar", V::None}},                                   // CALENDAR
    {6, {"AXGroup", "", "canvas", V::None}},                                     // CANVAS
    {7, {"AXCheckBox", "", "check box", V::Checked}},                            // CHECK_BOX
    {8, {"AXMenuItem", "", "menu item", V::Checked}},                            // CHECK_MENU_ITEM
    {9, {"AXColorWell", "", "color well", V::None}},                             // COLOR_CHOOSER
    {10, {"AXCell", "", "column header", V::Name}},                              // COLUMN_HEADER
    {11, {"AXPopUpButton", "", "pop up button", V::Shown}},                      // COMBO_BOX
    {15, {"AXSlider", "", "dial", V::Number}},                                   // DIAL
    {16, {"AXWindow", "AXDialog", "dialog", V::None, true}},                     // DIALOG
    {17, {"AXGroup", "", "directory pane", V::None}},                            // DIRECTORY_PANE
    {18, {"AXGroup", "", "drawing area", V::None}},                              // DRAWING_AREA
    {19, {"AXWindow", "AXDialog", "file chooser", V::None, true}},               // FILE_CHOOSER
    {20, {"AXGroup", "", "group", V::None}},                                     // FILLER
    {23, {"AXWindow", "AXStandardWindow", "standard window", V::None, true}},    // FRAME
    {26, {"AXImage", "", "image", V::None}},                                     // ICON
    {27, {"AXImage", "", "image", V::None}},                                     // IMAGE
    {28, {"AXGroup", "", "frame", V::None}},                                     // INTERNAL_FRAME
    {29, {"AXStaticText", "", "text", V::Name}},                                 // LABEL
    {30, {"AXGroup", "", "group", V::None}},                                     // LAYERED_PANE
    {31, {"AXList", "", "list", V::None}},                                       // LIST
    {32, {"AXRow", "", "row", V::None}},                                         // LIST_ITEM
    {33, {"AXMenu", "", "menu", V::None}},                                       // MENU
    {34, {"AXMenuBar", "", "menu bar", V::None}},                                // MENU_BAR
    {35, {"AXMenuItem", "", "menu item", V::None}},                              // MENU_ITEM
    {37, {"AXRadioButton", "AXTabButton", "tab", V::Selected}},                  // PAGE_TAB
    {38, {"AXTabGroup", "", "tab group", V::None}},                              // PAGE_TAB_LIST
    {39, {"AXGroup", "", "group", V::None}},                                     // PANEL
    {40, {"AXTextField", "AXSecureTextField", "secure text field", V::None}},    // PASSWORD_TEXT
    {41, {"AXMenu", "", "menu", V::None}},                                       // POPUP_MENU
    {42, {"AXProgressIndicator", "", "progress indicator", V::Number}},          // PROGRESS_BAR
    {43, {"AXButton", "", "button", V::None}},                                   // PUSH_BUTTON
    {44, {"AXRadioButton", "", "radio button", V::Checked}},                     // RADIO_BUTTON
    {45, {"AXMenuItem", "", "menu item", V::Checked}},                           // RADIO_MENU_ITEM
    {46, {"AXGroup", "", "group", V::None}},                                     // ROOT_PANE
    {47, {"AXCell", "", "row header", V::Name}},                                 // ROW_HEADER
    {48, {"AXScrollBar", "", "scroll bar", V::Number}},                          // SCROLL_BAR
    {49, {"AXScrollArea", "", "scroll area", V::None}},                          // SCROLL_PANE
    {50, {"AXSplitter", "", "splitter", V::None}},                               // SEPARATOR
    {51, {"AXSlider", "", "slider", V::Number}},                                 // SLIDER
    {52, {"AXIncrementor", "", "stepper", V::Number}},                           // SPIN_BUTTON
    {53, {"AXSplitGroup", "", "split group", V::None}},                          // SPLIT_PANE
    {54, {"AXGroup", "", "status bar", V::None}},                                // STATUS_BAR
    {55, {"AXTable", "", "table", V::None}},                                     // TABLE
    {56, {"AXCell", "", "cell", V::Text}},                                       // TABLE_CELL
    {57, {"AXCell", "", "column header", V::Name}},                              // TABLE_COLUMN_HEADER
    {58, {"AXCell", "", "row header", V::Name}},                                 // TABLE_ROW_HEADER
    {59, {"AXMenuItem", "", "menu item", V::None}},                              // TEAROFF_MENU_ITEM
    {60, {"AXTextArea", "", "text entry area", V::Text}},                        // TERMINAL
    {61, {"AXTextArea", "", "text entry area", V::Text}},                        // TEXT
    {62, {"AXCheckBox", "AXToggle", "toggle button", V::Checked}},               // TOGGLE_BUTTON
    {63, {"AXToolbar", "", "toolbar", V::None}},                                 // TOOL_BAR
    {64, {"AXHelpTag", "", "help tag", V::Name}},                                // TOOL_TIP
    {65, {"AXOutline", "", "outline", V::None}},                                 // TREE
    {66, {"AXOutline", "", "outline", V::None}},                                 // TREE_TABLE
    {68, {"AXGroup", "", "group", V::None}},                                     // VIEWPORT
    {69, {"AXWindow", "AXStandardWindow", "window", V::None, true}},             // WINDOW
    {71, {"AXGroup", "", "group", V::None}},                                     // HEADER
    {72, {"AXGroup", "", "group", V::None}},                                     // FOOTER
    {73, {"AXStaticText", "", "text", V::Text}},                                 // PARAGRAPH
    {75, {"AXApplication", "", "application", V::None}},                         // APPLICATION
    {79, {"AXTextField", "", "text field", V::Text}},                            // ENTRY
    {81, {"AXStaticText", "", "text", V::Name}},                                 // CAPTION
    {82, {"AXWebArea", "", "HTML content", V::None}},                            // DOCUMENT_FRAME
    {83, {"AXHeading", "", "heading", V::None}},                                 // HEADING
    {85, {"AXGroup", "", "group", V::None}},                                     // SECTION
    {87, {"AXGroup", "", "form", V::None}},                                      // FORM
    {88, {"AXLink", "", "link", V::None}},                                       // LINK
    {90, {"AXRow", "", "row", V::None}},                                         // TABLE_ROW
    {91, {"AXRow", "AXOutlineRow", "outline row", V::None}},                     // TREE_ITEM
    {94, {"AXTextArea", "", "text entry area", V::Text}},                        // DOCUMENT_TEXT
    {95, {"AXWebArea", "", "HTML content", V::None}},                            // DOCUMENT_WEB
    {98, {"AXList", "", "list", V::None}},                                       // LIST_BOX
    {99, {"AXGroup", "", "group", V::None}},                                     // GROUPING
    {102, {"AXGroup", "", "group", V::None}},                                    // INFO_BAR
    {103, {"AXLevelIndicator", "", "level indicator", V::Number}},               // LEVEL_BAR
    {105, {"AXGroup", "", "block quote", V::None}},                              // BLOCK_QUOTE
    {109, {"AXGroup", "", "article", V::None}},                                  // ARTICLE
    {110, {"AXGroup", "", "landmark", V::None}},                                 // LANDMARK
    {116, {"AXStaticText", "", "text", V::Name}},                                // STATIC
    {129, {"AXMenuButton", "", "menu button", V::None}},                         // PUSH_BUTTON_MENU
});

// A row that applies only when the element's role and its parent's role both match. Only the
// direct parent counts: a menu (33) in a menu bar (34) matches, but one with a panel in between is
// looked up by the panel's role instead and stays AXMenu.
struct NestedRoleRow {
  std::uint32_t atspi;
  std::uint32_t parent;
  // Replaces the plain mapping as a whole; nothing is merged from kRoles. A new row must therefore
  // repeat every field it wants to keep, including the value source and the window flag.
  RoleMapping mapping;
};

// Roles whose meaning depends on the parent's role (MENU inside MENU_BAR, MENU or
// POPUP_MENU; a container that is a top-level window, as Qt 6 reports a dialog).
constexpr auto kNestedRoles = std::to_array<NestedRoleRow>({
    {33, 34, {"AXMenuBarItem", "", "menu bar item", V::None}},
    {33, 33, {"AXMenuItem", "", "menu item", V::None}},
    {33, 41, {"AXMenuItem", "", "menu item", V::None}},
    {26, 30, {"AXImage", "", "icon", V::None, false, true}},  // ICON in an icon view (LAYERED_PANE)
    {20, 75, {"AXWindow", "AXStandardWindow", "standard window", V::None, true}},  // FILLER
    {39, 75, {"AXWindow", "AXStandardWindow", "standard window", V::None, true}},  // PANEL
});

// A window role below another element is a frame drawn inside a window (Qt's QFrame).
constexpr RoleMapping kInnerFrame{"AXGroup", "", "group", V::None};

// The result for a role number without a row. Its window flag is false, so the parent's role never
// turns it into an inner frame. Its role also differs from AXGroup, so count_outside does not take
// a nameless, childless element of unknown role for an empty box and still counts it.
constexpr RoleMapping kUnknownRole{"AXUnknown", "", "unknown", V::None};

// Pairs an action name with its AXAction. Several names share one action (click, press and toggle
// all give AXPress), so the table can't be read backwards to find the name an element really
// offers.
struct ActionRow {
  // Must be written in lower case, because the name looked up is lowered first and then compared
  // exactly. A key with a capital letter would never match.
  std::string_view atspi;
  std::string_view ax;
};

// AT-SPI action names (GTK 3, GTK 4 and Qt spellings) -> AXAction.
constexpr auto kActions = std::to_array<ActionRow>({
    {"click", "AXPress"},
    {"press", "AXPress"},
    {"activate", "AXPress"},
    {"toggle", "AXPress"},
    {"select", "AXPick"},
    {"menu", "AXShowMenu"},
    {"popup", "AXShowMenu"},
    {"menu.popup", "AXShowMenu"},
    {"showmenu", "AXShowMenu"},
    {"expand or contract", "AXPress"},
    // Web engines: a link follows, a check box or radio button flips, a
    // select or menu button opens, a browser tab is switched to.
    {"jump", "AXPress"},
    {"check", "AXPress"},
    {"uncheck", "AXPress"},
    {"open", "AXPress"},
    {"switch", "AXPress"},
});

// A row that overrides kActions for a single role. For a radio button (44) "select" gives AXPress,
// while for other roles the same word falls through to kActions and gives AXPick. The name must be
// in lower case here too.
struct RoleActionRow {
  std::uint32_t role;
  std::string_view atspi;
  std::string_view ax;
};

// Action names whose meaning depends on the element's role.
constexpr auto kRoleActions = std::to_array<RoleActionRow>({
    {44, "select", "AXPress"},  // RADIO_BUTTON (Gecko)
});

// Pairs a full D-Bus error name with its code. Unlike action names, these are compared as they
// come, letter case and prefix included.
struct ErrorRow {
  std::string_view name;
  cua::platform::AXError code;
};

// D-Bus error names -> AXError. A vanished element or application is an invalid
// element; a peer that does not answer in time cannot complete.
constexpr auto kErrors = std::to_array<ErrorRow>({
    {"org.freedesktop.DBus.Error.UnknownObject", ax::kInvalidUIElement},
    {"org.freedesktop.DBus.Error.ServiceUnknown", ax::kInvalidUIElement},
    {"org.freedesktop.DBus.Error.NameHasNoOwner", ax::kInvalidUIElement},
    {"org.freedesktop.DBus.Error.Disconnected", ax::kInvalidUIElement},
    {"org.freedesktop.DBus.Error.UnknownMethod", ax::kAttributeUnsupported},
    {"org.freedesktop.DBus.Error.UnknownInterface", ax::kAttributeUnsupported},
    {"org.freedesktop.DBus.Error.UnknownProperty", ax::kAttributeUnsupported},
    {"org.freedesktop.DBus.Error.NotSupported", ax::kAttributeUnsupported},
    {"org.freedesktop.DBus.Error.PropertyReadOnly", ax::kAttributeUnsupported},
    {"org.freedesktop.DBus.Error.InvalidArgs", ax::kIllegalArgument},
    {"org.freedesktop.DBus.Error.NoReply", ax::kCannotComplete},
    {"org.freedesktop.DBus.Error.Timeout", ax::kCannotComplete},
    {"org.freedesktop.DBus.Error.TimedOut", ax::kCannotComplete},
    {"org.freedesktop.DBus.Error.LimitsExceeded", ax::kCannotComplete},
    {"org.freedesktop.DBus.Error.AccessDenied", ax::kAPIDisabled},
});

// The key is the interface and the method together, since method names repeat: GetAttributes is
// listed for both Accessible and Document, and GetActive for two screen savers. A newly called
// method needs its own row here, or reply_type returns null for it.
struct ReplyRow {
  std::string_view interface;
  std::string_view method;
  // The outer parentheses are the tuple that holds the reply's values, so "(u)" is one unsigned
  // 32-bit number and "()" a reply that carries none. A C string rather than a view, so that it is
  // null-terminated and a null pointer can stand for no row.
  const char* type;  // GVariant type of the reply body
};

// What each method we call answers. A cache item comes in two layouts (an
// index and a child count, or the list of children); its items are told apart
// where they are read.
constexpr auto kReplies = std::to_array<ReplyRow>({
    {"org.a11y.atspi.Cache", "GetItems", "(ar)"},
    {"org.a11y.atspi.Accessible", "GetChildren", "(a(so))"},
    {"org.a11y.atspi.Accessible", "GetRole", "(u)"},
    {"org.a11y.atspi.Accessible", "GetState", "(au)"},
    {"org.a11y.atspi.Accessible", "GetInterfaces", "(as)"},
    {"org.a11y.atspi.Accessible", "GetAttributes", "(a{ss})"},
    {"org.a11y.atspi.Component", "GetExtents", "((iiii))"},
    {"org.a11y.atspi.Component", "GrabFocus", "(b)"},
    {"org.a11y.atspi.Action", "GetActions", "(a(sss))"},
    {"org.a11y.atspi.Action", "DoAction", "(b)"},
    {"org.a11y.atspi.Action", "GetName", "(s)"},
    {"org.a11y.atspi.Text", "GetText", "(s)"},
    {"org.a11y.atspi.Selection", "GetSelectedChild", "((so))"},
    {"org.a11y.atspi.Selection", "SelectChild", "(b)"},
    {"org.a11y.atspi.Hyperlink", "GetURI", "(s)"},
    {"org.a11y.atspi.Document", "GetAttributes", "(a{ss})"},
    {"org.a11y.atspi.Table", "GetAccessibleAt", "((so))"},
    {"org.a11y.atspi.Table", "GetIndexAt", "(i)"},
    {"org.a11y.atspi.Table", "GetRowAtIndex", "(i)"},
    {"org.a11y.atspi.Table", "GetColumnAtIndex", "(i)"},
    {"org.a11y.atspi.Accessible", "GetIndexInParent", "(i)"},
    {"org.a11y.atspi.Text", "GetSelection", "(ii)"},
    {"org.a11y.atspi.EditableText", "SetTextContents", "(b)"},
    {"org.a11y.atspi.EditableText", "InsertText", "(b)"},
    {"org.a11y.atspi.EditableText", "DeleteText", "(b)"},
    {"org.a11y.atspi.Registry", "RegisterEvent", "()"},
    {"org.a11y.atspi.Registry", "DeregisterEvent", "()"},
    {"org.freedesktop.DBus.Properties", "Get", "(v)"},
    {"org.freedesktop.DBus.Properties", "Set", "()"},
    {"org.freedesktop.DBus", "GetConnectionUnixProcessID", "(u)"},
    {"org.freedesktop.DBus", "AddMatch", "()"},
    {"org.freedesktop.DBus", "RemoveMatch", "()"},
    {"org.a11y.Bus", "GetAddress", "(s)"},
    {"org.freedesktop.ScreenSaver", "GetActive", "(b)"},
    {"org.gnome.ScreenSaver", "GetActive", "(b)"},
    // Our GNOME Shell extension.
    {"dev.brisq.Cua", "Version", "(u)"},
    {"dev.brisq.Cua", "Windows", "(a(tusss(iiii)(iiii)bbbbst))"},
    {"dev.brisq.Cua", "WindowPixels", "((iiii)uuh)"},
    {"dev.brisq.Cua", "ScreenPixels", "(h)"},
    {"dev.brisq.Cua", "ScreenSize", "((ii))"},
    {"dev.brisq.Cua", "Activate", "()"},
    {"dev.brisq.Cua", "PointerPosition", "((dd))"},
    {"dev.brisq.Cua", "PointerMove", "()"},
    {"dev.brisq.Cua", "PointerButton", "()"},
    {"dev.brisq.Cua", "Scroll", "()"},
    {"dev.brisq.Cua", "Key", "()"},
    {"dev.brisq.Cua", "ClipboardTypes", "(tas)"},
    {"dev.brisq.Cua", "ClipboardRead", "(h)"},
    {"dev.brisq.Cua", "ClipboardWrite", "(t)"},
});

}  // namespace

// Both names must match exactly. The returned string is a literal, so the caller must neither free
// nor change it, and has to check for null before using it.
const char* reply_type(std::string_view interface, std::string_view method) {
  for (const ReplyRow& row : kReplies) {
    if (row.interface == interface && row.method == method) return row.type;
  }
  return nullptr;
}

const RoleMapping& map_role(std::uint32_t atspi_role) {
  // Compares the number of each row through the member pointer. Without a match the result is the
  // end of the table, which must not be dereferenced; the next line checks for that first.
  const auto* row = std::ranges::find(kRoles, atspi_role, &RoleRow::atspi);
  return row == kRoles.end() ? kUnknownRole : row->mapping;
}

// Works from the most specific case to the most general. For role 23 (frame): below the
// application (75) it stays AXStandardWindow, and below a panel (39) it becomes an AXGroup. An
// ordinary role such as 43 (push button) gives its plain mapping under any parent.
const RoleMapping& map_role(std::uint32_t atspi_role, std::uint32_t parent_role) {
  // These rows have to come before the plain table, which also knows the roles: it would answer
  // AXMenu for a menu in a menu bar, and AXGroup for a panel directly below the application.
  for (const NestedRoleRow& row : kNestedRoles) {
    if (row.atspi == atspi_role && row.parent == parent_role) return row.mapping;
  }
  const RoleMapping& mapping = map_role(atspi_role);
  // A parent role of 0 (kInvalid) doesn't count as a parent, so a window role given with it is
  // still mapped as a window and not demoted.
  const bool inner = parent_role != role::kInvalid && parent_role != role::kApplication;
  // Demotion swaps the entire mapping, so the window flag and the subrole go as well. A dialog
  // (16) below a frame (23) thus comes out as a plain group, and subrole_for will not call it
  // AXDialog even when it is modal.
  return mapping.window && inner ? kInnerFrame : mapping;
}

// The flag matters for combo boxes only; an editable element of another role gets the same mapping
// as it would without it.
const RoleMapping& map_role(std::uint32_t atspi_role, std::uint32_t parent_role, bool editable) {
  // Static because a reference to it is returned and has to outlive the call. Its value source is
  // Text, where the table's row for role 11 has Shown, so the value is what was typed and not the
  // selected item.
  static constexpr RoleMapping kEditableComboBox{"AXComboBox", "", "combo box", V::Text};
  // Tested before the parent is looked at, so an editable combo box maps the same way wherever it
  // sits.
  if (atspi_role == role::kComboBox && editable) return kEditableComboBox;
  return map_role(atspi_role, parent_role);
}

std::string_view subrole_for(const RoleMapping& mapping, bool modal) {
  // Only a mapping still flagged as a window can change here. A modal frame goes from
  // AXStandardWindow to AXDialog, while a modal element mapped to a plain group keeps its empty
  // subrole.
  if (mapping.window && modal) return "AXDialog";
  return mapping.subrole;
}

namespace {
// GTK 3 capitalises its action names ("Click").
std::string lowered(std::string_view text) {
  std::string name(text);
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF, which bytes of non-ASCII UTF-8 text would be where char is signed. Writing back over
  // the same string is allowed for transform.
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}
}  // namespace

// Matches the whole name, not a part of it: "Click" becomes "click" and gives AXPress, while
// "click me" gives nothing. carries_nothing relies on the empty result to tell that an action is
// no reason to keep a wrapper element.
std::optional<std::string_view> map_action(std::string_view atspi_action) {
  const std::string name = lowered(atspi_action);
  const auto* row = std::ranges::find(kActions, name, &ActionRow::atspi);
  if (row == kActions.end()) return std::nullopt;
  // Returns a view of the table's literal and not of the local lowered string, so it stays valid
  // after the return.
  return row->ax;
}

// An action missing from the role's own rows is not refused but looked up in the general table, so
// a radio button's "click" still gives AXPress.
std::optional<std::string_view> map_action(std::string_view atspi_action, std::uint32_t atspi_role) {
  for (const RoleActionRow& row : kRoleActions) {
    // The role is compared first, so for other roles no lowered copy is made in this loop.
    if (row.role == atspi_role && lowered(atspi_action) == row.atspi) return row.ax;
  }
  return map_action(atspi_action);
}

// Always yields an error code, never a success or an empty result: NoReply gives kCannotComplete,
// while an empty name or org.freedesktop.DBus.Error.Failed, which has no row, gives kFailure. Call
// it only once a call is known to have failed.
cua::platform::AXError map_dbus_error(std::string_view dbus_error_name) {
  const auto* row = std::ranges::find(kErrors, dbus_error_name, &ErrorRow::name);
  return row == kErrors.end() ? ax::kFailure : row->code;
}

}  // namespace linux_desktop
