// A paste that leaves the user's pasteboard as it found it.
#include <algorithm>
#include <array>
#include <thread>

#include "cua/actions.h"
#include "cua/clipboard_journal.h"
#include "cua/pasteboard.h"
#include "cua/platform/backend.h"
#include "cua/time.h"

namespace cua::actions {
namespace {

namespace p = platform;

struct FormatRow {
  PasteFormat format;
  std::string_view name;
  std::string_view type;  // the pasteboard type it is put on the pasteboard as
};
constexpr std::array<FormatRow, 3> kFormats{{{PasteFormat::Text, "text", "public.utf8-plain-text"},
                                             {PasteFormat::Html, "html", "public.html"},
                                             {PasteFormat::Markdown, "markdown", "net.daringfireball.markdown"}}};

// Waits in short steps; false when told to stop first.
bool settle(const StopCheck& should_stop) {
  constexpr std::chrono::milliseconds kStep{10};
  const Instant end = MonotonicClock::now() + kPasteSettle;
  while (MonotonicClock::now() < end) {
    if (should_stop()) return false;
    std::this_thread::sleep_for(kStep);
  }
  return !should_stop();
}

// Puts the saved items back however the paste ends, then drops the journal
// that would have put them back had this process been killed first; a
// pasteboard that does not take them back leaves the journal for the next start.
class PasteboardRestore {
 public:
  PasteboardRestore(p::Pasteboard& board, std::vector<p::PasteboardItem> saved, ClipboardJournal journal)
      : board_(board), saved_(std::move(saved)), journal_(std::move(journal)) {}
  ~PasteboardRestore() {
    if (!board_.write(saved_)) journal_.keep();
  }
  PasteboardRestore(const PasteboardRestore&) = delete;
  PasteboardRestore& operator=(const PasteboardRestore&) = delete;

 private:
  p::Pasteboard& board_;
  std::vector<p::PasteboardItem> saved_;
  ClipboardJournal journal_;  // removed after the body above has run
};

// The user's pasteboard, complete, as items it can be written back as; a
// clipboard that cannot be captured whole is refused before anything changes.
std::expected<std::vector<p::PasteboardItem>, std::string> save_pasteboard(p::Pasteboard& board) {
  auto snapshot = SystemClipboard(board).snapshot();
  if (!snapshot) return std::unexpected(snapshot.error());
  std::vector<p::PasteboardItem> items;
  items.reserve(snapshot->items.size());
  for (auto& item : snapshot->items) {
    p::PasteboardItem& out = items.emplace_back();
    for (auto& rep : item.representations) {
      out.types.push_back(rep.type);
      out.data.emplace(rep.type, std::move(rep.data));
    }
  }
  return items;
}

}  // namespace

std::optional<PasteFormat> paste_format(std::string_view name) {
  const auto* row = std::ranges::find(kFormats, name, &FormatRow::name);
  if (row == kFormats.end()) return std::nullopt;
  return row->format;
}

std::vector<std::string_view> paste_format_names() {
  std::vector<std::string_view> names;
  for (const auto& row : kFormats) names.push_back(row.name);
  return names;
}

std::expected<void, std::string> paste(std::int32_t pid, PasteFormat format, std::string_view text,
                                       const StopCheck& should_stop) {
  const auto dir = ensure_clipboard_journal_directory();
  if (!dir) return std::unexpected(dir.error() + "; paste not attempted");
  return paste(pid, format, text, should_stop, *dir);
}

std::expected<void, std::string> paste(std::int32_t pid, PasteFormat format, std::string_view text,
                                       const StopCheck& should_stop, const std::filesystem::path& journal_dir) {
  const auto* type = std::ranges::find(kFormats, format, &FormatRow::format);
  auto& backend = *p::backend();
  auto& board = backend.pasteboard();
  auto saved = save_pasteboard(board);
  if (!saved) return std::unexpected(saved.error());
  PastePayload payload{std::string(type->type), std::vector<std::uint8_t>(text.begin(), text.end())};
  auto journal = ClipboardJournal::write(journal_dir, board.name(), *saved, payload);
  if (!journal) return std::unexpected(journal.error() + "; paste not attempted");

  const PasteboardRestore restore(board, std::move(*saved), std::move(*journal));
  if (!board.write({p::PasteboardItem{{payload.type}, {{payload.type, std::move(payload.data)}}}})) {
    return std::unexpected("could not put the text on the pasteboard; paste not attempted");
  }
  if (!settle(should_stop)) return std::unexpected("paste cancelled before delivery");
  if (!backend.input().post_key(pid, p::KeyCombination{"v", {p::Modifier::Command}})) {
    return std::unexpected("could not post the paste");
  }
  // The application reads the pasteboard when it handles the event, so the
  // payload stays until it has had time to; a stop now still restores.
  if (!settle(should_stop)) return std::unexpected("paste cancelled; delivery may have occurred");
  return {};
}

}  // namespace cua::actions
