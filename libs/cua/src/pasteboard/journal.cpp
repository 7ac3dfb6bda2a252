/*
 * Saves clipboard items to a file, with a digest of the payload that is to replace them, so that a
 * later process can put them back if the writer dies first. ClipboardJournal::write fills a .part
 * file and renames it to .journal when complete, and the destructor removes it. A file that
 * remains belongs to a writer that still runs or ended early. Recovery tells the two apart by the
 * process identity in the file name, and restores only if the clipboard still holds the payload or
 * nothing.
 */
#include "cua/clipboard_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "byte_fields.h"
#include "cua/encoding.h"
#include "cua/hashes.h"
#include "cua/ipc.h"
#include "cua/pasteboard.h"
#include "cua/platform/backend.h"
#include "cua/platform/workspace.h"

namespace cua {
namespace {

namespace fs = std::filesystem;
namespace bf = byte_fields;

// The format number is part of the magic, so a change of layout needs a new one; otherwise
// parse_journal would read old files by the new rules.
constexpr std::string_view kMagic = "brisq-cua clipboard journal 1\n";
constexpr std::string_view kJournalExtension = ".journal";
constexpr std::string_view kPartExtension = ".part";  // being written; never read
// The snapshot's limit plus room for types and framing.
constexpr std::uint64_t kLargestJournal = kClipboardSnapshotLimit + (16u << 20);

// File names start with a digest of the pasteboard's name, so journals of
// other displays and desktops in the same folder are left to their own.
std::string pasteboard_key(std::string_view pasteboard) {
  const auto digest = blake3({reinterpret_cast<const std::uint8_t*>(pasteboard.data()), pasteboard.size()});
  // Eight bytes give 16 hex digits. Two names could still share them, so recover_one also compares
  // the full name stored inside the file.
  return hex_encode(std::span(digest).first(8));
}

// Identifies the process that wrote a journal. The start time tells it from a later process that
// was given the same pid.
struct Writer {
  std::int32_t pid = 0;
  std::uint64_t start_time = 0;

  static Writer self() {
    Writer w{static_cast<std::int32_t>(::getpid()), 0};
    // The start time stays 0 if the identity cannot be read, and running() then goes by the pid
    // alone.
    if (const auto id = platform::read_process_identity(w.pid)) w.start_time = id->start_time;
    return w;
  }
  [[nodiscard]] bool running() const {
    if (pid == ::getpid()) return true;
    const auto id = platform::read_process_identity(pid);
    // A live pid with another start time is a different process: with 4242-900 in the file name
    // and 4242 now started at 1500, the writer is gone.
    return id && (start_time == 0 || id->start_time == start_time);
  }
};

// Consumes the prefix only on a match and otherwise leaves the view as it was.
bool take(std::string_view& in, std::string_view prefix) {
  if (!in.starts_with(prefix)) return false;
  in.remove_prefix(prefix.size());
  return true;
}

template <class Number>
bool take_number(std::string_view& in, Number& value) {
  // from_chars reports a number too large for the type as an error, so an overflowing field makes
  // the whole name invalid instead of wrapping.
  const auto [end, ec] = std::from_chars(in.data(), in.data() + in.size(), value);
  if (ec != std::errc()) return false;
  in.remove_prefix(static_cast<std::size_t>(end - in.data()));
  return true;
}

// "<key>-<pid>-<start time>-<sequence><extension>"
struct JournalName {
  Writer writer;
  bool complete = false;

  // Accepts just the names file_name builds for this key, such as "<key>-4242-900-0.journal".
  // Anything else in the folder gives nullopt and so is never listed or removed.
  static std::optional<JournalName> parse(std::string_view name, std::string_view key) {
    JournalName out;
    if (name.ends_with(kJournalExtension)) {
      out.complete = true;
      name.remove_suffix(kJournalExtension.size());
    } else if (name.ends_with(kPartExtension)) {
      name.remove_suffix(kPartExtension.size());
    } else {
      return std::nullopt;
    }
    std::uint64_t sequence = 0;
    // The order follows file_name. A signed pid may parse with a minus sign, hence the final check
    // for a positive one.
    if (!take(name, key) || !take(name, "-") || !take_number(name, out.writer.pid) || !take(name, "-") ||
        !take_number(name, out.writer.start_time) || !take(name, "-") || !take_number(name, sequence) ||
        !name.empty() || out.writer.pid <= 0) {
      return std::nullopt;
    }
    return out;
  }
};

std::string file_name(std::string_view key, const Writer& w, std::uint64_t sequence, std::string_view extension) {
  return std::string(key) + "-" + std::to_string(w.pid) + "-" + std::to_string(w.start_time) + "-" +
         std::to_string(sequence) + std::string(extension);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // Interrupted before anything was written, so the same bytes are tried again; a short write
    // just moves the view forward.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The payload is known by type and digest alone, which is enough to recognise it on the clipboard;
// the saved items are held in full.
struct Contents {
  std::string pasteboard;
  std::string payload_type;
  Blake3Digest payload_digest{};
  std::vector<platform::PasteboardItem> saved;
};

std::string header(std::string_view pasteboard, const PastePayload& payload) {
  std::string out(kMagic);
  bf::put_bytes(out, pasteboard);
  bf::put_bytes(out, payload.type);
  const auto digest = blake3(payload.data);
  // The digest has a fixed size and goes in without a length prefix; parse_journal has to take it
  // out the same way.
  out.append(digest.begin(), digest.end());
  return out;
}

// The whole file, if it is a regular file of ours of a sane size.
std::optional<std::string> read_journal_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> bytes;
  // Checked on the open descriptor, so the answers are about the very file that is read. The size
  // limit comes before the allocation below.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      static_cast<std::uint64_t>(st.st_size) <= kLargestJournal) {
    bytes.emplace(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes->size()) {
      const ssize_t n = ::read(fd, bytes->data() + done, bytes->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // A file that ended before its stated size is rejected, not returned with zero bytes at its
    // end.
    if (done != bytes->size()) bytes.reset();
  }
  ::close(fd);
  return bytes;
}

std::optional<Contents> parse_journal(std::string_view in) {
  if (!in.starts_with(kMagic)) return std::nullopt;
  in.remove_prefix(kMagic.size());
  Contents c;
  std::string_view pasteboard, type;
  // The size check guards the memcpy below, as the digest carries no length of its own.
  if (!bf::get_bytes(in, pasteboard) || !bf::get_bytes(in, type) || in.size() < c.payload_digest.size()) {
    return std::nullopt;
  }
  c.pasteboard = pasteboard;
  c.payload_type = type;
  std::memcpy(c.payload_digest.data(), in.data(), c.payload_digest.size());
  in.remove_prefix(c.payload_digest.size());
  // The items must use up the rest exactly: decode_pasteboard_items refuses both missing and
  // trailing bytes.
  auto saved = decode_pasteboard_items(in);
  if (!saved) return std::nullopt;
  c.saved = std::move(*saved);
  return c;
}

// True for a single item whose data under the payload's type has the recorded digest; further
// types on that item are ignored.
bool holds_payload(const std::vector<platform::PasteboardItem>& items, const Contents& c) {
  if (items.size() != 1) return false;
  const auto* data = items.front().data_for_type(c.payload_type);
  return data != nullptr && blake3(*data) == c.payload_digest;
}

// Also true for an empty list, and for items that carry no types.
bool holds_nothing(const std::vector<platform::PasteboardItem>& items) {
  return std::ranges::all_of(items, [](const auto& item) { return item.types.empty(); });
}

// Kept leaves the file for a later start; after the other three the caller removes it.
enum class Outcome { Restored, Discarded, Unreadable, Kept };

Outcome recover_one(platform::Pasteboard& pasteboard, const fs::path& path, std::string& problem) {
  const auto bytes = read_journal_file(path);
  const auto contents = bytes ? parse_journal(*bytes) : std::nullopt;
  if (!contents) {
    problem = "removed an unreadable clipboard journal: " + path.string();
    return Outcome::Unreadable;
  }
  if (contents->pasteboard != pasteboard.name()) return Outcome::Kept;  // another pasteboard's, by chance
  const auto current = pasteboard.items();
  if (!current) {
    problem = "could not read the clipboard to restore " + path.string() + "; kept for the next start";
    return Outcome::Kept;
  }
  // Other content means the clipboard was changed after the payload was put there, and restoring
  // would overwrite it.
  if (!holds_payload(*current, *contents) && !holds_nothing(*current)) return Outcome::Discarded;
  // With nothing saved and nothing on the clipboard there is nothing to write. If the payload is
  // still there, an empty save is written to clear it.
  const bool needed = !holds_nothing(contents->saved) || !holds_nothing(*current);
  if (needed && !pasteboard.write(contents->saved)) {
    problem = "could not write the clipboard to restore " + path.string() + "; kept for the next start";
    return Outcome::Kept;
  }
  return Outcome::Restored;
}

}  // namespace

std::expected<fs::path, std::string> ensure_clipboard_journal_directory() {
  const auto ipc = ipc::ensure_ipc_directory();
  if (!ipc) return std::unexpected("cannot use the clipboard journal folder: " + ipc.error().message());
  const fs::path dir = *ipc / "clipboard";
  // An existing entry is the usual case after the first run; the lstat below decides whether it is
  // acceptable.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("cannot make the clipboard journal folder " + dir.string() + ": " + ipc::system_error_text(errno));
  }
  // Anything but our own 0700 folder (a link, a file, other permissions) is refused, never repaired.
  struct stat st {};
  // The whole mode is compared, type bits included, so a link, a plain file or a folder with mode
  // 0750 fails alike.
  if (::lstat(dir.c_str(), &st) != 0 || st.st_mode != (S_IFDIR | 0700) || st.st_uid != ::geteuid()) {
    return std::unexpected("the clipboard journal folder " + dir.string() + " is not a private folder");
  }
  return dir;
}

std::expected<ClipboardJournal, std::string> ClipboardJournal::write(
    const fs::path& dir, std::string_view pasteboard, const std::vector<platform::PasteboardItem>& saved,
    const PastePayload& payload) {
  static std::atomic<std::uint64_t> sequence{0};
  const std::string key = pasteboard_key(pasteboard);
  const Writer self = Writer::self();
  // Taken atomically, so journals written by several threads of one process get different names.
  const std::uint64_t n = sequence++;
  const fs::path part = dir / file_name(key, self, n, kPartExtension);
  const fs::path done = dir / file_name(key, self, n, kJournalExtension);
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected("cannot write the clipboard journal: " + ipc::system_error_text(errno));
  const bool written = write_all(fd, header(pasteboard, payload)) && write_all(fd, encode_pasteboard_items(saved));
  // Kept at once because close may change errno before the error is reported.
  const int write_error = errno;
  const bool closed = ::close(fd) == 0;
  // The rename comes last, so a .journal name appears only after all bytes were written and the
  // file was closed.
  if (!written || !closed || ::rename(part.c_str(), done.c_str()) != 0) {
    const int error = !written ? write_error : errno;
    ::unlink(part.c_str());
    return std::unexpected("cannot write the clipboard journal: " + ipc::system_error_text(error));
  }
  return ClipboardJournal(done);
}

ClipboardJournal::~ClipboardJournal() {
  // An empty path means there is no file to remove.
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::vector<fs::path> clipboard_journals(const fs::path& dir, std::string_view pasteboard) {
  const std::string key = pasteboard_key(pasteboard);
  std::vector<fs::path> out;
  std::error_code ec;
  // A folder that cannot be opened gives an empty list.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (JournalName::parse(entry.path().filename().string(), key)) out.push_back(entry.path());
  }
  return out;
}

JournalRecovery recover_clipboard_journals(platform::Pasteboard& pasteboard, const fs::path& dir) {
  JournalRecovery report;
  const std::string key = pasteboard_key(pasteboard.name());
  for (const auto& path : clipboard_journals(dir, pasteboard.name())) {
    // Can be dereferenced unchecked: clipboard_journals returns only names that parse with this
    // key.
    const auto name = JournalName::parse(path.filename().string(), key);
    if (name->writer.running()) continue;
    std::string problem;
    // A dead writer's .part file was never completed, so it is dropped without being opened.
    const Outcome outcome = name->complete ? recover_one(pasteboard, path, problem) : Outcome::Discarded;
    if (!problem.empty()) report.problems.push_back(std::move(problem));
    if (outcome == Outcome::Kept) continue;
    report.restored += outcome == Outcome::Restored ? 1 : 0;
    report.discarded += outcome == Outcome::Discarded ? 1 : 0;
    ::unlink(path.c_str());
  }
  return report;
}

void recover_clipboard_at_start(std::string_view program) {
  const auto dir = ensure_clipboard_journal_directory();
  if (!dir) {
    // The name is printed with an explicit length because a string_view need not end in a null
    // byte.
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(), dir.error().c_str());
    return;
  }
  // Held until the end, so the pasteboard stays valid even if another backend is installed
  // meanwhile.
  const std::shared_ptr<platform::Backend> backend = platform::backend();
  const auto report = recover_clipboard_journals(backend->pasteboard(), *dir);
  if (report.restored > 0) {
    std::fprintf(stderr, "%.*s: put back the clipboard of %zu paste(s) whose process ended before it could\n",
                 static_cast<int>(program.size()), program.data(), report.restored);
  }
  for (const auto& problem : report.problems) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(program.size()), program.data(), problem.c_str());
  }
}

}  // namespace cua
