// Acting on an application, one way for each thing. An action names its
// target in the application's last observation in this session and is refused
// before anything is posted when that target is stale. It prefers the
// accessibility layer (the user's pointer, windows and keyboard focus stay
// where they are) and only falls back to posted input, putting the pointer
// back afterwards; then it observes the application again once the interface
// has settled, so the caller sees what changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cua/apps.h"
#include "cua/local_session.h"
#include "cua/platform/input.h"
#include "cua/session.h"

namespace cua::actions {

// How an action reached the application.
enum class Path : std::uint8_t { Accessibility, Input };
std::string_view to_string(Path path);  // "accessibility", "input"

// A point of the last observation's model image, in its pixels.
struct ImagePoint {
  double x = 0;
  double y = 0;
};
// An element index of the last observation, or a point of its image.
using Target = std::variant<std::uint32_t, ImagePoint>;

enum class Direction : std::uint8_t { Up, Down, Left, Right };

struct Click {
  Target target;
  platform::MouseButton button = platform::MouseButton::Left;
  int count = 1;  // 1-3
  std::vector<platform::Modifier> modifiers;
};
struct TypeText {
  std::string text;
};
struct PressKey {
  std::string key;  // "cmd+a", "shift+Tab", "Return"
};
struct SetValue {
  std::uint32_t index = 0;
  std::string value;
};
struct SecondaryAction {
  std::uint32_t index = 0;
  std::string name;  // as an observation shows it ("Increment", "Show Menu")
};
struct Scroll {
  Target target;
  Direction direction = Direction::Down;
  double pages = 1;  // above 0, at most kMaxScrollPages
};
struct Drag {
  ImagePoint from;
  ImagePoint to;
};
// What a paste puts on the pasteboard: plain text, or text the target renders.
enum class PasteFormat : std::uint8_t { Text, Html, Markdown };
// "text", "html", "markdown"; nothing for another name.
std::optional<PasteFormat> paste_format(std::string_view name);
// The names paste_format takes, in order.
std::vector<std::string_view> paste_format_names();
struct Paste {
  std::string text;
  PasteFormat format = PasteFormat::Text;
};
using Action = std::variant<Click, TypeText, PressKey, SetValue, SecondaryAction, Scroll, Drag, Paste>;

inline constexpr double kMaxScrollPages = 100;
// Lines of a posted scroll event that make one page.
inline constexpr int kScrollLinesPerPage = 5;
// How long a paste leaves the payload on the pasteboard before and after it
// posts the paste, so the target application can read it.
inline constexpr std::chrono::milliseconds kPasteSettle{200};

// When a long action must stop: its caller hung up or its deadline passed.
using StopCheck = std::function<bool()>;

// What an action did and what the application showed afterwards.
struct Outcome {
  Path path = Path::Input;
  AppObservation observation;  // the verifying observation; its text is the diff
  bool changed = false;        // the tree or the image differs from the targeted observation
  bool tree_changed = false;   // the tree itself does
  // Set when the action ended the application or closed its last window
  // ("qt6ct quit"): there was nothing left to observe, and no error.
  std::string departure;
};

// The one way to act: refuses what the user's policy does not allow and what
// a locked session or a stale target forbids, then carries the action out,
// without observing again.
SessionResult<Path> deliver(LocalAppSession& session, const AppInfo& app, const Action& action,
                            const apps::UsePolicy& policy, const StopCheck& should_stop);

// deliver, then the application's next observation after the interface
// settled; an application that quit or closed its last window meanwhile is
// an outcome (its departure), not a failure.
SessionResult<Outcome> perform(LocalAppSession& session, const AppInfo& app, const Action& action,
                               const apps::UsePolicy& policy, const StopCheck& should_stop);

// ---- the pieces deliver uses -------------------------------------------------------

// "cmd+a" -> {"a", {Command}}, "ctrl+comma" -> {",", {Control}}: one character
// or a key name (X keysym names and common aliases, in any case); a refusal
// that says which forms exist for text that names no key.
std::expected<platform::KeyCombination, std::string> parse_key(std::string_view text);
// Puts text on the pasteboard in the format's representation, pastes it into
// the process's focused field and puts the user's pasteboard back exactly as it
// was, also when stopped early. The saved pasteboard is journaled first (in
// the default journal folder, or `journal_dir`), so a process killed meanwhile
// loses nothing; a journal that cannot be written refuses the paste, and a
// pasteboard that does not take the saved items back leaves the journal.
std::expected<void, std::string> paste(std::int32_t pid, PasteFormat format, std::string_view text,
                                       const StopCheck& should_stop);
std::expected<void, std::string> paste(std::int32_t pid, PasteFormat format, std::string_view text,
                                       const StopCheck& should_stop, const std::filesystem::path& journal_dir);

}  // namespace cua::actions
