// A paste's saved clipboard, kept on disk while the paste's payload is on the
// pasteboard, so a process killed before it puts the clipboard back loses
// nothing: the next start of the service, the MCP server or the clipboard
// keeper puts it back.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cua/platform/pasteboard.h"

namespace cua {

// What a paste puts on the pasteboard: one item of one type.
struct PastePayload {
  std::string type;
  std::vector<std::uint8_t> data;
};

// "clipboard" in the per-user IPC folder, made 0700 and refused unless it is a
// private folder of this user. Found from the user id alone, so every process
// of ours finds the same one (the helper service runs with a cleared
// environment).
std::expected<std::filesystem::path, std::string> ensure_clipboard_journal_directory();

// One paste's journal (a 0600 file written whole, then renamed into place);
// removed when this ends, which the paste lets happen only once the
// clipboard is back.
class ClipboardJournal {
 public:
  static std::expected<ClipboardJournal, std::string> write(const std::filesystem::path& dir,
                                                            std::string_view pasteboard,
                                                            const std::vector<platform::PasteboardItem>& saved,
                                                            const PastePayload& payload);
  ClipboardJournal(ClipboardJournal&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ClipboardJournal& operator=(ClipboardJournal&&) = delete;
  ~ClipboardJournal();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Leaves the file for the next start to put back (the clipboard could not be).
  void keep() { path_.clear(); }

 private:
  explicit ClipboardJournal(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// The journals (and half-written ones) of `pasteboard` in `dir`.
std::vector<std::filesystem::path> clipboard_journals(const std::filesystem::path& dir, std::string_view pasteboard);

struct JournalRecovery {
  std::size_t restored = 0;   // clipboards put back
  std::size_t discarded = 0;  // journals a later copy had made stale
  std::vector<std::string> problems;
};

// For each journal of this pasteboard whose writer has ended: puts the saved
// clipboard back when the pasteboard still holds that paste's payload, or
// holds nothing (on X11 the payload ends with the process that owned it);
// anything else is a copy made since, which is kept. The journal is removed
// either way, unless the pasteboard could not be read or written.
JournalRecovery recover_clipboard_journals(platform::Pasteboard& pasteboard, const std::filesystem::path& dir);

// The same for the installed backend's pasteboard and the default folder, at
// the start of a process; each clipboard put back and each problem is a line
// on standard error, prefixed with `program`.
void recover_clipboard_at_start(std::string_view program);

}  // namespace cua
