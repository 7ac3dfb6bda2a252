// The CLIPBOARD selection as the pasteboard, between two clients of one private display.
#include <gtest/gtest.h>

#include <memory>

#include "desktop_session.h"
#include "keeper_children.h"
#include "clipboard_targets.h"
#include "x11_clipboard.h"

namespace {

namespace p = cua::platform;
using linux_desktop::X11Clipboard;

// Passes pasteboard items between two clients of the X CLIPBOARD selection. The fixture starts a
// private display and opens both clients on it: one writes, and the other reads as a separate
// application would. Tests build items from type and byte pairs, write them, then compare
// contents, change counts and ownership as each client sees them. One test closes the writer and
// follows the child process that keeps its items available. The last test needs no display and
// checks only the mapping between type names and selection targets.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

p::PasteboardItem item(std::vector<std::pair<std::string, std::vector<std::uint8_t>>> reps) {
  p::PasteboardItem out;
  // The types list keeps the order given here, which the tests compare, while data is looked up by
  // type. The type is copied into both and only the bytes are moved.
  for (auto& [type, data] : reps) {
    out.types.push_back(type);
    out.data.emplace(type, std::move(data));
  }
  return out;
}

class Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_unique<testlib::DesktopSession>(testlib::DesktopSession::Options{{}, 640, 480});
    user_ = open();
    other_ = open();
  }
  std::unique_ptr<X11Clipboard> open() {
    auto made = X11Clipboard::open(session_->display());
    // The error is streamed only when the check fails, which is the one case where there is an
    // error to read.
    EXPECT_TRUE(made.has_value()) << made.error();
    return made ? std::move(*made) : nullptr;
  }
  void TearDown() override {
    user_.reset();
    other_.reset();
    session_.reset();
    // Closing a client that still owns the selection leaves a keeper process behind, so keepers
    // are stopped after both clients are closed.
    desktop_test::stop_keepers();
  }

  std::unique_ptr<testlib::DesktopSession> session_;
  std::unique_ptr<X11Clipboard> user_;   // writes
  std::unique_ptr<X11Clipboard> other_;  // another application reading
};

TEST_F(Clipboard, AnotherClientReadsEveryRepresentationWritten) {
  const std::string big(1 << 20, 'x');  // larger than one piece: sent in INCR pieces
  const std::vector<p::PasteboardItem> cases{
      item({{"public.utf8-plain-text", bytes("héllo wörld ✓")}}),
      item({{"public.html", bytes("<b>bold</b>")}, {"public.utf8-plain-text", bytes("bold")}}),
      item({{"net.daringfireball.markdown", bytes("**bold**")}}),
      item({{"com.example.private-type", bytes("\x01\x02 raw")}}),
      item({{"public.utf8-plain-text", bytes(big)}}),
  };
  for (const auto& written : cases) {
    SCOPED_TRACE(written.types.front());
    user_->write({written});
    const auto read = other_->items();
    ASSERT_TRUE(read && read->size() == 1);
    EXPECT_EQ(read->front().types, written.types);
    EXPECT_EQ(read->front().data, written.data);
    // The owner reads its own selection too, which must give the same bytes as a read from the
    // other client.
    const auto own = user_->items();
    ASSERT_TRUE(own);
    EXPECT_EQ(own->front().data, written.data);
  }
}

TEST_F(Clipboard, ChangeCountMovesOnceForEachNewOwner) {
  // Counts are compared only within one client: before and seen belong to other_, written to
  // user_.
  const auto before = other_->change_count();
  const auto written = user_->write({item({{"public.utf8-plain-text", bytes("one")}})});
  EXPECT_GT(other_->change_count(), before);
  const auto seen = other_->change_count();
  // write returns the count with its own change included. Counting the ownership notice for that
  // change again would make this one higher.
  EXPECT_EQ(user_->change_count(), written);  // its own change counted once

  other_->write({item({{"public.utf8-plain-text", bytes("two")}})});
  EXPECT_GT(user_->change_count(), written);
  EXPECT_FALSE(user_->owns_selection());
  EXPECT_GT(other_->change_count(), seen);
}

TEST_F(Clipboard, ClearingGivesTheSelectionUp) {
  user_->write({item({{"public.utf8-plain-text", bytes("kept while owned")}})});
  ASSERT_TRUE(user_->owns_selection());
  user_->write({});
  EXPECT_FALSE(user_->owns_selection());
  const auto cleared = other_->items();
  // An empty selection is a successful read of no items, not an error.
  EXPECT_TRUE(cleared && cleared->empty());
}

TEST_F(Clipboard, ClosingHandsTheItemsToAKeeperThatEndsWhenAnotherClientTakesOver) {
  user_->write({item({{"public.html", bytes("<b>kept</b>")}, {"public.utf8-plain-text", bytes("kept")}})});
  // Destroying the client while it owns the selection is what starts the keeper. One process
  // serves both representations, with their order kept.
  user_.reset();
  desktop_test::KeeperReaper keeper{desktop_test::keeper_children()};
  ASSERT_EQ(keeper.pids.size(), 1u);
  const auto held = other_->items();
  ASSERT_TRUE(held && held->size() == 1);
  EXPECT_EQ(held->front().types, (std::vector<std::string>{"public.html", "public.utf8-plain-text"}));
  EXPECT_EQ(*held->front().data_for_type("public.html"), bytes("<b>kept</b>"));

  other_->write({item({{"public.utf8-plain-text", bytes("new")}})});
  int status = -1;
  // With WNOHANG, waitpid returns 0 while the keeper still runs, so this polls until it gives back
  // the pid. If the keeper does not end in time, status stays -1, which fails the exit check below
  // as well.
  EXPECT_TRUE(testlib::eventually([&] { return ::waitpid(keeper.pids.front(), &status, WNOHANG) == keeper.pids.front(); },
                                  std::chrono::seconds(20)));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // waitpid has already collected this child and its number may be reused, so it is taken off the
  // list before the reaper goes out of scope.
  keeper.pids.clear();
}

TEST(ClipboardTypes, PasteboardTypesMapToSelectionTargetsAndBack) {
  struct Case {
    std::string type, preferred_target;
  };
  // The first target of a type is the preferred one, and it must map back to the same type. A type
  // with no known counterpart, as in the last case, serves as its own target name.
  for (const auto& c : std::vector<Case>{{"public.utf8-plain-text", "UTF8_STRING"},
                                         {"public.html", "text/html"},
                                         {"net.daringfireball.markdown", "text/markdown"},
                                         {"public.png", "image/png"},
                                         {"com.example.private-type", "com.example.private-type"}}) {
    EXPECT_EQ(linux_desktop::targets_for_type(c.type).front(), c.preferred_target);
    EXPECT_EQ(linux_desktop::type_for_target(c.preferred_target), c.type);
  }
  // Several targets can mean one type: this one is not the preferred target for plain text but
  // still maps to it.
  EXPECT_EQ(linux_desktop::type_for_target("text/plain;charset=utf-8"), "public.utf8-plain-text");
}

}  // namespace
