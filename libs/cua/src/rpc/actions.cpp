/*
 * Carries out clicks, key presses and pastes on a running application through the platform
 * backend. Each action validates its arguments first and returns an error text instead of throwing
 * for a refused one. Key presses and pastes find their target by path with running_app_pid, while
 * a click uses the pid and frame from an earlier observation. A paste borrows the user's
 * pasteboard: it saves the items, writes the payload, waits, posts Command-V, waits again, and
 * restores the items on the way out.
 */
#include <array>
#include <thread>

#include "cua/pasteboard.h"
#include "cua/platform/backend.h"
#include "cua/rpc.h"
#include "cua/semantic.h"

namespace cua::rpc {
namespace {

namespace p = platform;

struct ModifierName {
  std::string_view name;
  p::Modifier modifier;
};
// Names must match exactly, in lower case; option and alt, like ctrl and control, mean the same
// modifier.
constexpr std::array<ModifierName, 6> kModifiers{{{"cmd", p::Modifier::Command},
                                                  {"shift", p::Modifier::Shift},
                                                  {"option", p::Modifier::Option},
                                                  {"alt", p::Modifier::Option},
                                                  {"ctrl", p::Modifier::Control},
                                                  {"control", p::Modifier::Control}}};

struct FormatType {
  std::string_view format;
  std::string_view type;
};
constexpr std::array<FormatType, 3> kPasteTypes{{{"text", "public.utf8-plain-text"},
                                                 {"html", "public.html"},
                                                 {"markdown", "net.daringfireball.markdown"}}};

// Each part before a plus must be a modifier, and the last part is the key. "cmd+shift+k" gives
// Command, Shift and "k"; "cmd+" fails because the key is empty, and "k+cmd" because "k" is no
// modifier.
RpcResult<p::KeyCombination> parse_key(std::string_view text) {
  p::KeyCombination combo;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = text.find('+', start);
    const std::string_view part = text.substr(start, plus == std::string_view::npos ? plus : plus - start);
    if (plus == std::string_view::npos) {
      if (part.empty()) return std::unexpected("invalid key: " + std::string(text));
      combo.key = std::string(part);
      return combo;
    }
    const auto* m =
        std::find_if(kModifiers.begin(), kModifiers.end(), [&](const auto& e) { return e.name == part; });
    if (m == kModifiers.end()) return std::unexpected("invalid key: " + std::string(text));
    combo.modifiers.push_back(m->modifier);
    start = plus + 1;
  }
}

// Waits in short steps; false when told to stop first.
bool settle(const StopCheck& should_stop) {
  constexpr std::chrono::milliseconds kStep{10};
  // The monotonic clock keeps the wait unaffected by changes to the system time.
  const Instant end = MonotonicClock::now() + kPasteSettle;
  while (MonotonicClock::now() < end) {
    if (should_stop()) return false;
    std::this_thread::sleep_for(kStep);
  }
  // Asked once more, so a stop that arrives during the last sleep still counts.
  return !should_stop();
}

// Puts the saved items back however the paste ends.
class PasteboardRestore {
 public:
  PasteboardRestore(p::Pasteboard& board, std::vector<p::PasteboardItem> saved)
      : board_(board), saved_(std::move(saved)) {}
  // Runs on every return from paste once the object exists, including cancelled and failed ones.
  ~PasteboardRestore() { board_.write(saved_); }
  // A copy would write the saved items back a second time, perhaps over newer content.
  PasteboardRestore(const PasteboardRestore&) = delete;
  PasteboardRestore& operator=(const PasteboardRestore&) = delete;

 private:
  p::Pasteboard& board_;
  std::vector<p::PasteboardItem> saved_;
};

// The user's pasteboard, complete, as items it can be written back as; a
// clipboard that cannot be captured whole is refused before anything changes.
RpcResult<std::vector<p::PasteboardItem>> save_pasteboard(p::Pasteboard& board) {
  auto snapshot = SystemClipboard(board).snapshot();
  if (!snapshot) return std::unexpected(snapshot.error());
  std::vector<p::PasteboardItem> items;
  items.reserve(snapshot->items.size());
  for (auto& item : snapshot->items) {
    p::PasteboardItem& out = items.emplace_back();
    for (auto& rep : item.representations) {
      out.types.push_back(rep.type);
      // Only the data is moved; the type is copied because it serves both as list entry and as
      // key.
      out.data.emplace(rep.type, std::move(rep.data));
    }
  }
  return items;
}

}  // namespace

RpcResult<std::int32_t> running_app_pid(std::string_view app_path) {
  std::error_code ec;
  const auto wanted = std::filesystem::weakly_canonical(std::filesystem::path(app_path), ec);
  for (const auto& app : p::backend()->workspace().running_applications()) {
    if (app.terminated || !app.bundle_url_path) continue;
    const auto path = std::filesystem::weakly_canonical(std::filesystem::path(*app.bundle_url_path), ec);
    // Paths match as given or once links and dots are resolved, so a link to the bundle finds it
    // too. The first match wins.
    if (*app.bundle_url_path == app_path || (!ec && path == wanted)) return app.pid;
  }
  return std::unexpected("application is not running: " + std::string(app_path));
}

RpcResult<void> click_element(const semantic::SemanticState& observed, std::uint32_t element_index) {
  // Looked up by the node's id, not by its position in the list.
  const auto node = std::ranges::find(observed.nodes, element_index, &semantic::SemanticNode::id);
  if (node == observed.nodes.end()) {
    return std::unexpected("no element " + std::to_string(element_index) + " in the last observation");
  }
  if (!node->frame) return std::unexpected("element " + std::to_string(element_index) + " has no frame");
  // The centre of the frame: x 100 with width 50 gives 125.
  const p::Point centre{node->frame->x + node->frame->width / 2, node->frame->y + node->frame->height / 2};
  if (!p::backend()->input().post_mouse_click(observed.pid, centre, p::MouseButton::Left, 1)) {
    return std::unexpected("could not post the click on element " + std::to_string(element_index));
  }
  return {};
}

RpcResult<void> press_key(std::string_view app_path, std::string_view key) {
  // Parsed before the application is looked up, so a malformed key is reported even if the
  // application is not running.
  const auto combo = parse_key(key);
  if (!combo) return std::unexpected(combo.error());
  const auto pid = running_app_pid(app_path);
  if (!pid) return std::unexpected(pid.error());
  if (!p::backend()->input().post_key(*pid, *combo)) {
    return std::unexpected("could not post key " + std::string(key));
  }
  return {};
}

RpcResult<void> paste(std::string_view app_path, std::string_view format, std::string_view text,
                      const StopCheck& should_stop) {
  const auto* type =
      std::find_if(kPasteTypes.begin(), kPasteTypes.end(), [&](const auto& e) { return e.format == format; });
  if (type == kPasteTypes.end()) return std::unexpected("unsupported paste format: " + std::string(format));
  // Format and application are checked before the pasteboard is touched, so these errors leave it
  // as it was.
  const auto pid = running_app_pid(app_path);
  if (!pid) return std::unexpected(pid.error());
  auto& backend = *p::backend();
  auto saved = save_pasteboard(backend.pasteboard());
  if (!saved) return std::unexpected(saved.error());

  // Must exist before the payload is written, so that every return below puts the user's items
  // back.
  const PasteboardRestore restore(backend.pasteboard(), std::move(*saved));
  const std::string type_name(type->type);
  p::PasteboardItem payload{{type_name}, {{type_name, std::vector<std::uint8_t>(text.begin(), text.end())}}};
  backend.pasteboard().write({payload});
  // A stop here is certain to precede the key event; after the event the error can only say that
  // delivery may have occurred.
  if (!settle(should_stop)) return std::unexpected("paste cancelled before delivery");
  if (!backend.input().post_key(*pid, p::KeyCombination{"v", {p::Modifier::Command}})) {
    return std::unexpected("could not post the paste");
  }
  // The application reads the pasteboard when it handles the event, so the
  // payload stays until it has had time to; a stop now still restores.
  if (!settle(should_stop)) return std::unexpected("paste cancelled; delivery may have occurred");
  return {};
}

}  // namespace cua::rpc
