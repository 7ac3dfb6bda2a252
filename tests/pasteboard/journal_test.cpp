// The clipboard journal: what a paste killed between saving and restoring
// leaves behind, and what the next start makes of it.
#include "cua/clipboard_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "cua/actions.h"
#include "cua/pasteboard.h"
#include "cua/platform/backend.h"
#include "fake_pasteboard.h"
#include "process.h"

namespace cua {
namespace {

namespace fs = std::filesystem;

// The user's clipboard in these tests: two items, one with two representations and one with 70000
// bytes that are not valid UTF-8, so a journal has to carry binary data unharmed.
const std::vector<PasteboardItem> kSaved{
    item({{"public.html", bytes("<b>mine</b>")}, {"public.utf8-plain-text", bytes("mine")}}),
    item({{"public.png", bytes(std::string(70000, '\x89'))}})};
// The type also occurs in kSaved, with "mine" as its data. Recovery can therefore tell the two
// apart only by looking at the bytes, not at the type alone.
const PastePayload kPayload{"public.utf8-plain-text", bytes("pasted")};

// A journal written by a child that then ends without removing it, as a paste
// killed between saving and restoring leaves it.
fs::path journal_of_ended_writer(const fs::path& dir, std::string_view pasteboard) {
  // A real child process is needed, since recovery passes over journals whose writer is still
  // running.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // _exit runs no destructors, so the journal object does not get to remove its file as it would
    // at the end of its scope. It also keeps the child from running the test program's exit
    // handlers.
    const auto journal = ClipboardJournal::write(dir, pasteboard, kSaved, kPayload);
    ::_exit(journal ? 0 : 1);
  }
  // If waitpid fails, the -1 stays, and that does not read as a normal exit, so the check below
  // fails.
  int status = -1;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The writer's pid stands between dashes in the file name, so looking for "-12-" does not find
  // the journal of process 123.
  for (const auto& path : clipboard_journals(dir, pasteboard)) {
    if (path.filename().string().find("-" + std::to_string(pid) + "-") != std::string::npos) return path;
  }
  ADD_FAILURE() << "the child left no journal";
  return {};
}

// Reads the items through a board of its own, giving the snapshot that a pasteboard holding
// exactly these items would yield.
std::expected<ClipboardSnapshot, std::string> snapshot_of(const std::vector<PasteboardItem>& items) {
  FakePasteboard board;
  board.content = items;
  return SystemClipboard(board).snapshot();
}

TEST(ClipboardJournal, RecoveryPutsBackOnlyWhereThePastesPayloadStillIs) {
  const auto newer = item({{"public.utf8-plain-text", bytes("copied since")}});
  auto payload_with_more_types = item({{"public.utf8-plain-text", bytes("pasted")}});
  // The added type is listed without data. A full snapshot of such an item fails, yet recovery
  // must still recognise the payload.
  payload_with_more_types.types.push_back("public.utf16-plain-text");
  struct Case {
    const char* name;
    std::vector<PasteboardItem> current, expected;
    std::size_t restored, discarded;
  };
  // The saved clipboard is put back where the board holds the payload or nothing. Anything else
  // counts as newer and is kept: "pasted!" differs from "pasted" by one byte, so its journal is
  // discarded and the board stays as it is. In each case the journal is gone afterwards.
  const std::vector<Case> cases{
      {"payload still there", {item({{kPayload.type, kPayload.data}})}, kSaved, 1, 0},
      {"payload with types the platform added", {payload_with_more_types}, kSaved, 1, 0},
      {"nothing: the payload ended with its owner", {}, kSaved, 1, 0},
      {"a copy made since", {newer}, {newer}, 0, 1},
      {"same type, other text", {item({{kPayload.type, bytes("pasted!")}})},
       {item({{kPayload.type, bytes("pasted!")}})}, 0, 1},
      {"killed before the payload was written", kSaved, kSaved, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testlib::TempDir dir;
    FakePasteboard board;
    journal_of_ended_writer(dir.path(), board.name());
    board.content = c.current;
    const auto report = recover_clipboard_journals(board, dir.path());
    EXPECT_EQ(report.restored, c.restored);
    EXPECT_EQ(report.discarded, c.discarded);
    EXPECT_TRUE(report.problems.empty());
    ASSERT_TRUE(board.content);
    EXPECT_EQ(SystemClipboard(board).snapshot(), snapshot_of(c.expected));
    EXPECT_TRUE(clipboard_journals(dir.path(), board.name()).empty());
  }
}

TEST(ClipboardJournal, RunningWritersAndOtherPasteboardsAreLeftAlone) {
  testlib::TempDir dir;
  FakePasteboard board;
  // The board holds the payload, so recovery would write to it if it took up either of the two
  // journals below.
  board.content = std::vector{item({{kPayload.type, kPayload.data}})};
  const auto before = board.count;
  {
    // The writer of this journal is the test process itself, which is still running; the other
    // journal's writer has ended, but it belongs to a different pasteboard name.
    auto own = ClipboardJournal::write(dir.path(), board.name(), kSaved, kPayload);
    ASSERT_TRUE(own) << own.error();
    const auto other = journal_of_ended_writer(dir.path(), "another display");
    const auto report = recover_clipboard_journals(board, dir.path());
    EXPECT_EQ(report.restored + report.discarded, 0u);
    EXPECT_EQ(board.count, before) << "the pasteboard was written";
    EXPECT_TRUE(fs::exists(own->path()));
    EXPECT_TRUE(fs::exists(other));
  }
  // Leaving the block destroyed own, and that removed its file. The other journal is not listed
  // under this board's name.
  EXPECT_TRUE(clipboard_journals(dir.path(), board.name()).empty()) << "the journal outlived its paste";
}

TEST(ClipboardJournal, HalfWrittenAndUnreadableJournalsOfEndedWritersAreRemoved) {
  testlib::TempDir dir;
  FakePasteboard board;
  board.content = std::vector{item({{kPayload.type, kPayload.data}})};
  const auto journal = journal_of_ended_writer(dir.path(), board.name());
  auto part = journal;
  part.replace_extension(".part");
  fs::copy_file(journal, part);
  // Cutting off the last byte is enough to make the journal unreadable. The .part copy stands for
  // a write that did not finish; it adds no problem of its own, so one is reported for the two
  // files.
  fs::resize_file(journal, fs::file_size(journal) - 1);
  const auto report = recover_clipboard_journals(board, dir.path());
  EXPECT_EQ(report.restored, 0u);
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_NE(report.problems[0].find("unreadable clipboard journal"), std::string::npos) << report.problems[0];
  EXPECT_TRUE(clipboard_journals(dir.path(), board.name()).empty());
}

TEST(ClipboardJournal, AClipboardThatCannotBeWrittenBackKeepsItsJournal) {
  testlib::TempDir dir;
  FakePasteboard board;
  journal_of_ended_writer(dir.path(), board.name());
  board.content = std::vector{item({{kPayload.type, kPayload.data}})};
  // The fake now refuses each write and keeps its content. The payload is therefore still there
  // for the second recovery, which restores from the same journal once writes are allowed again.
  board.writes_left = 0;
  auto report = recover_clipboard_journals(board, dir.path());
  EXPECT_EQ(report.restored, 0u);
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_NE(report.problems[0].find("kept for the next start"), std::string::npos) << report.problems[0];
  ASSERT_EQ(clipboard_journals(dir.path(), board.name()).size(), 1u);

  board.writes_left = SIZE_MAX;
  report = recover_clipboard_journals(board, dir.path());
  EXPECT_EQ(report.restored, 1u);
  EXPECT_EQ(SystemClipboard(board).snapshot(), snapshot_of(kSaved));
  EXPECT_TRUE(clipboard_journals(dir.path(), board.name()).empty());
}

// A desktop whose pasteboard is the test's; nothing else answers (input is refused).
class PasteboardOnlyBackend : public platform::HeadlessBackend {
 public:
  platform::Pasteboard& pasteboard() override { return board; }
  FakePasteboard board;
};

TEST(ClipboardJournal, APasteWhoseClipboardCannotBePutBackLeavesItsJournal) {
  testlib::TempDir dir;
  auto desktop = std::make_shared<PasteboardOnlyBackend>();
  // actions::paste is given no pasteboard, so the desktop has to be installed as the current
  // backend before it is called.
  const platform::ScopedBackend installed(desktop);
  desktop->board.content = kSaved;
  // Writing the payload takes the count from 1 to 0. The input is then refused, and so is the
  // write that would put kSaved back, which leaves the journal as the one copy of the user's
  // clipboard. The error returned is still the one about posting.
  desktop->board.writes_left = 1;  // the payload, not the restore
  const auto done = actions::paste(1, actions::PasteFormat::Text, "pasted", [] { return false; }, dir.path());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "could not post the paste");
  const auto kept = clipboard_journals(dir.path(), desktop->board.name());
  ASSERT_EQ(kept.size(), 1u) << "the clipboard is lost with its journal";

  // The payload itself refused: no paste is posted (it would paste the user's clipboard).
  testlib::TempDir other;
  desktop->board.writes_left = 0;
  // The board still holds the first paste's payload, because its restore was refused; the second
  // attempt must leave that untouched.
  const auto before = SystemClipboard(desktop->board).snapshot();
  const auto refused = actions::paste(1, actions::PasteFormat::Text, "again", [] { return false; }, other.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "could not put the text on the pasteboard; paste not attempted");
  EXPECT_EQ(SystemClipboard(desktop->board).snapshot(), before);
}

TEST(ClipboardJournal, TheFolderAndEachJournalArePrivateAndAFailedWriteLeavesNothing) {
  const auto dir = ensure_clipboard_journal_directory();
  ASSERT_TRUE(dir) << dir.error();
  struct stat st {};
  // lstat does not follow a symbolic link, and the mask 07777 takes in the set-id and sticky bits
  // besides the permissions.
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  testlib::TempDir mine;
  {
    const auto journal = ClipboardJournal::write(mine.path(), "fake", kSaved, kPayload);
    ASSERT_TRUE(journal) << journal.error();
    ASSERT_EQ(::lstat(journal->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  // The folder does not exist and must not be created. The journal above was removed at the end of
  // its block, so an empty folder at the end shows that neither write left anything.
  const auto refused = ClipboardJournal::write(fs::path(mine.path()) / "missing", "fake", kSaved, kPayload);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("cannot write the clipboard journal"), std::string::npos) << refused.error();
  EXPECT_TRUE(fs::is_empty(mine.path()));
}

TEST(PasteboardItems, EncodedItemsDecodeToTheSameAndMalformedBytesAreRefused) {
  // A type listed without data and a type with empty data are different things, and the encoding
  // has to keep them apart; the list below holds one of each.
  auto listed_only = item({});
  listed_only.types.push_back("public.png");  // listed without data
  auto all = kSaved;
  all.push_back(item({{"com.example.empty", {}}}));
  all.push_back(listed_only);
  const auto encoded = encode_pasteboard_items(all);
  const auto decoded = decode_pasteboard_items(encoded);
  ASSERT_TRUE(decoded && decoded->size() == all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ((*decoded)[i].types, all[i].types);
    EXPECT_EQ((*decoded)[i].data, all[i].data);
  }
  // One byte too few and one too many are both refused, so the input must be used up exactly.
  // Eight 0xff bytes, read as one 64-bit number, would announce far more than the input holds.
  EXPECT_FALSE(decode_pasteboard_items(encoded.substr(0, encoded.size() - 1)));
  EXPECT_FALSE(decode_pasteboard_items(encoded + "x"));
  EXPECT_FALSE(decode_pasteboard_items(std::string(8, '\xff')));
}

}  // namespace
}  // namespace cua
