/*
 * Checks how the clipboard is read into a snapshot and hashed into a fingerprint, and when both
 * refuse. A test puts content on a fake pasteboard, which the fixture installs as part of the
 * current backend. SystemClipboard is handed that fake directly, while clipboard_fingerprint takes
 * no argument and finds it through the backend, so both see the same content. Fixed digests pin
 * the hashed byte stream; the other tests cover order, the size limit, missing data and a change
 * during the read.
 */
#include "cua/pasteboard.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cua/encoding.h"
#include "cua/platform/backend.h"
#include "fake_pasteboard.h"

namespace cua {
namespace {

using platform::PasteboardItem;

class PasteboardBackend : public platform::HeadlessBackend {
 public:
  platform::Pasteboard& pasteboard() override { return fake; }
  FakePasteboard fake;
};

class ClipboardTest : public ::testing::Test {
 protected:
  // Replaces the content and then hashes it. The content stays on the fake afterwards, so a test
  // can go on to take a snapshot of the same items.
  std::expected<Blake3Digest, std::string> fingerprint_of(std::optional<std::vector<PasteboardItem>> content) {
    backend_->fake.content = std::move(content);
    return clipboard_fingerprint();
  }
  FakePasteboard& pasteboard() { return backend_->fake; }

 private:
  // Declared before scoped_, which is initialised from it; members are destroyed in reverse, so
  // the scope ends while the backend still exists.
  std::shared_ptr<PasteboardBackend> backend_ = std::make_shared<PasteboardBackend>();
  platform::ScopedBackend scoped_{backend_};
};

TEST_F(ClipboardTest, EmptyPasteboardHashesEightZeroBytes) {
  // BLAKE3 of eight zero bytes (b3sum).
  const std::string expected = "71e0a99173564931c0b8acc52d2685a8e39c64dc52e3d02390fdac2a12b155cb";
  // A pasteboard that returns no list and one that returns an empty list must look alike: an empty
  // snapshot, and a hash over nothing but an item count of zero.
  for (auto content : {std::optional<std::vector<PasteboardItem>>(), std::optional(std::vector<PasteboardItem>{})}) {
    const auto digest = fingerprint_of(content);
    EXPECT_EQ(SystemClipboard(pasteboard()).snapshot(), ClipboardSnapshot{});
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(hex_encode(*digest), expected);
  }
}

TEST_F(ClipboardTest, SnapshotKeepsItemsAndTypesInOrder) {
  pasteboard().content = std::vector{item({{"public.utf8-plain-text", bytes("hi")}}),
                                     item({{"public.rtf", bytes("{\\rtf1}")}, {"public.html", bytes("<b>")}})};
  // The item's own type order counts, not the order of its data.
  (*pasteboard().content)[1].types = {"public.html", "public.rtf"};
  const auto snapshot = SystemClipboard(pasteboard()).snapshot();
  ASSERT_TRUE(snapshot) << snapshot.error();
  const ClipboardSnapshot expected{{
      {{{"public.utf8-plain-text", bytes("hi")}}},
      {{{"public.html", bytes("<b>")}, {"public.rtf", bytes("{\\rtf1}")}}},
  }};
  EXPECT_EQ(*snapshot, expected);
}

TEST_F(ClipboardTest, FingerprintHashesCountsAndLengthsBeforeTheirContent) {
  // Digest of the length-prefixed stream, computed independently with b3sum.
  const auto digest = fingerprint_of(std::vector{
      item({{"public.utf8-plain-text", bytes("hi")}}),
      item({{"public.rtf", {}}, {"public.png", {1, 2, 3}}}),
  });
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(hex_encode(*digest), "8a687967bd56c3e72b9f96fe46f7d90c6680070e209110440e4ee4c354a17415");
}

TEST_F(ClipboardTest, SameBytesSplitDifferentlyGiveDifferentFingerprints) {
  struct Case {
    const char* name;
    std::vector<PasteboardItem> left;
    std::vector<PasteboardItem> right;
  };
  // Without counts and lengths some of these pairs would feed the hash the same bytes: "ab" with
  // "c" and "a" with "bc" both run together to "abc". The last pair differs only in the item
  // count, 1 against 0.
  const std::vector<Case> cases = {
      {"two items of one representation against one item of two",
       {item({{"a", bytes("x")}}), item({{"b", bytes("y")}})},
       {item({{"a", bytes("x")}, {"b", bytes("y")}})}},
      {"bytes moved from the type into the data",
       {item({{"ab", bytes("c")}})},
       {item({{"a", bytes("bc")}})}},
      {"bytes moved between representations", {item({{"a", bytes("xy")}, {"b", bytes("")}})},
       {item({{"a", bytes("x")}, {"b", bytes("y")}})}},
      {"the same representations in another order", {item({{"a", bytes("x")}, {"b", bytes("y")}})},
       {item({{"b", bytes("y")}, {"a", bytes("x")}})}},
      {"an empty item against none", {item({})}, {}},
  };
  for (const auto& c : cases) {
    const auto left = fingerprint_of(c.left);
    const auto right = fingerprint_of(c.right);
    ASSERT_TRUE(left && right) << c.name;
    EXPECT_NE(*left, *right) << c.name;
    EXPECT_EQ(fingerprint_of(c.left), left) << c.name << ": the same content hashes the same";
  }
}

TEST_F(ClipboardTest, ExactlyTheLimitPassesAndOneByteMoreFails) {
  // The total runs over items and representations, not per representation.
  const auto content = [](std::size_t last) {
    // With last at 1 the data adds up to exactly the limit, with 2 it is one byte over. The type
    // names "a", "b" and "c" are not counted, or the first case would fail as well.
    return std::vector{item({{"a", std::vector<std::uint8_t>(kClipboardSnapshotLimit - 1, 7)}}),
                       item({{"b", {}}, {"c", std::vector<std::uint8_t>(last, 9)}})};
  };
  pasteboard().content = content(1);
  {
    const auto snapshot = SystemClipboard(pasteboard()).snapshot();
    ASSERT_TRUE(snapshot) << snapshot.error();
    ASSERT_EQ(snapshot->items.size(), 2u);
    EXPECT_EQ(snapshot->items[0].representations[0].data.size(), kClipboardSnapshotLimit - 1);
    EXPECT_EQ(snapshot->items[1].representations[1].data, std::vector<std::uint8_t>{9});
  }
  pasteboard().content = content(2);
  EXPECT_EQ(SystemClipboard(pasteboard()).snapshot(),
            std::unexpected(std::string("clipboard snapshot exceeds 64 MiB; paste not attempted")));
  EXPECT_EQ(clipboard_fingerprint(),
            std::unexpected(std::string("clipboard snapshot exceeds 64 MiB; paste not attempted")));
}

TEST_F(ClipboardTest, TypeWithoutDataFailsTheWholeSnapshot) {
  auto promised = item({{"public.rtf", bytes("{\\rtf1}")}});
  promised.types.push_back("public.html");  // advertised, but its provider yields nothing
  const std::string message = "clipboard representation cannot be preserved";
  // The first item is readable, yet nothing of it is returned: a partial snapshot could not
  // restore the clipboard in full.
  EXPECT_EQ(fingerprint_of(std::vector{item({{"public.utf8-plain-text", bytes("kept")}}), promised}),
            std::unexpected(message));
  EXPECT_EQ(SystemClipboard(pasteboard()).snapshot(), std::unexpected(message));
}

TEST_F(ClipboardTest, ChangeBetweenTheTwoCountsFails) {
  // The fake raises its count inside items(), so a count of 1 before the read has become 2 after
  // it.
  pasteboard().copy_while_reading = true;
  EXPECT_EQ(fingerprint_of(std::vector{item({{"public.utf8-plain-text", bytes("hi")}})}),
            std::unexpected(std::string("clipboard changed while fingerprinting")));
  pasteboard().copy_while_reading = false;
  EXPECT_TRUE(clipboard_fingerprint()) << "a retry after the change succeeds";
}

TEST_F(ClipboardTest, PasteboardIsOnlyRead) {
  const auto before = pasteboard().count;
  // The helper sets the content without touching the count, and a write would raise it, so an
  // equal count means nothing was written.
  ASSERT_TRUE(fingerprint_of(std::vector{item({{"a", bytes("x")}})}));
  EXPECT_EQ(pasteboard().count, before);
}

}  // namespace
}  // namespace cua
