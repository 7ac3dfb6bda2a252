// The vocabularies that translate AT-SPI and D-Bus terms into the accessibility
// terms the platform layer speaks. All of them are tables in vocabulary.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "cua/platform/accessibility.h"

namespace linux_desktop {

// AT-SPI state bits used by the mapping (AtspiStateType values).
namespace state {
inline constexpr int kActive = 1;
inline constexpr int kChecked = 4;
inline constexpr int kEditable = 7;
inline constexpr int kEnabled = 8;
inline constexpr int kExpanded = 10;
inline constexpr int kFocusable = 11;
inline constexpr int kFocused = 12;
inline constexpr int kIconified = 15;
inline constexpr int kModal = 16;
inline constexpr int kPressed = 20;
inline constexpr int kSelected = 23;
inline constexpr int kSensitive = 24;
inline constexpr int kShowing = 25;
inline constexpr int kVisible = 30;
inline constexpr int kManagesDescendants = 31;
inline constexpr int kIndeterminate = 32;
}  // namespace state

// AT-SPI roles the code itself looks for (AtspiRole values).
namespace role {
inline constexpr std::uint32_t kInvalid = 0;
inline constexpr std::uint32_t kAlert = 2;
inline constexpr std::uint32_t kComboBox = 11;
inline constexpr std::uint32_t kDialog = 16;
inline constexpr std::uint32_t kFileChooser = 19;
inline constexpr std::uint32_t kFiller = 20;
inline constexpr std::uint32_t kFrame = 23;
inline constexpr std::uint32_t kIcon = 26;
inline constexpr std::uint32_t kInternalFrame = 28;
inline constexpr std::uint32_t kLabel = 29;
inline constexpr std::uint32_t kLayeredPane = 30;
inline constexpr std::uint32_t kMenu = 33;
inline constexpr std::uint32_t kMenuBar = 34;
inline constexpr std::uint32_t kMenuItem = 35;
inline constexpr std::uint32_t kPanel = 39;
inline constexpr std::uint32_t kScrollBar = 48;
inline constexpr std::uint32_t kWindow = 69;
inline constexpr std::uint32_t kParagraph = 73;
inline constexpr std::uint32_t kApplication = 75;
inline constexpr std::uint32_t kDocumentFrame = 82;
inline constexpr std::uint32_t kHeading = 83;
inline constexpr std::uint32_t kSection = 85;
inline constexpr std::uint32_t kForm = 87;
inline constexpr std::uint32_t kLink = 88;
inline constexpr std::uint32_t kDocumentWeb = 95;
inline constexpr std::uint32_t kLandmark = 110;
inline constexpr std::uint32_t kStatic = 116;
}  // namespace role

// Where an element's AXValue comes from.
enum class ValueSource : std::uint8_t {
  None,     // no value
  Text,     // the Text interface's whole contents
  Number,   // the Value interface's current value
  Checked,   // 1 when CHECKED, else 0 (2 when INDETERMINATE)
  Selected,  // 1 when SELECTED or CHECKED, else 0 (a tab: the toolkits mark the shown one SELECTED)
  Name,     // the accessible name (static text)
  Shown,    // the name of the item it shows: its Selection's selected child (a combo box)
};

struct RoleMapping {
  std::string_view role;          // AXRole
  std::string_view subrole;       // AXSubrole, empty when none
  std::string_view description;   // AXRoleDescription
  ValueSource value = ValueSource::None;
  bool window = false;            // a top-level window role
  bool titled_by_text = false;    // without a name, its text is its title (an icon view's item)
};

// The mapping of one AtspiRole value; unknown values map to AXUnknown.
const RoleMapping& map_role(std::uint32_t atspi_role);
// The same with the parent's role taken into account: a menu inside a menu bar
// is a menu bar item, a menu inside a menu is a menu item.
const RoleMapping& map_role(std::uint32_t atspi_role, std::uint32_t parent_role);

// The same with the element's editability: a combo box one types into (a
// browser's address bar) is a combo box whose value is its text.
const RoleMapping& map_role(std::uint32_t atspi_role, std::uint32_t parent_role, bool editable);

// The subrole with the element's states taken into account (a modal dialog, a
// password entry keep their table subrole; a modal frame reads as a dialog).
std::string_view subrole_for(const RoleMapping& mapping, bool modal);

// The AXAction an AT-SPI action name stands for (any letter case); empty when it stands for none.
std::optional<std::string_view> map_action(std::string_view atspi_action);
// The same for an element of an AT-SPI role: Gecko's radio button is checked by "select".
std::optional<std::string_view> map_action(std::string_view atspi_action, std::uint32_t atspi_role);

// The AXError a D-Bus error name stands for (UnknownObject, ServiceUnknown,
// NoReply, ...); kFailure for names the table does not hold.
cua::platform::AXError map_dbus_error(std::string_view dbus_error_name);

// The GVariant type of the reply to a method we call; null for one the table
// does not hold (its reply's body is then not read).
const char* reply_type(std::string_view interface, std::string_view method);

}  // namespace linux_desktop
