#include <memory>
#include <utility>

#include "cua/pasteboard.h"
#include "cua/platform/backend.h"

namespace cua {
namespace {

constexpr const char* kRepresentationLost = "clipboard representation cannot be preserved";
constexpr const char* kSnapshotTooLarge = "clipboard snapshot exceeds 64 MiB; paste not attempted";
constexpr const char* kChangedWhileFingerprinting = "clipboard changed while fingerprinting";

// The length prefixes keep the stream unambiguous: the same bytes split
// differently among items or types hash differently.
Blake3Digest digest(const ClipboardSnapshot& snapshot) {
  Blake3Hasher hasher;
  hasher.update_u64_le(snapshot.items.size());
  for (const auto& item : snapshot.items) {
    hasher.update_u64_le(item.representations.size());
    for (const auto& representation : item.representations) {
      hasher.update_u64_le(representation.type.size());
      hasher.update(representation.type);
      hasher.update_u64_le(representation.data.size());
      hasher.update(representation.data);
    }
  }
  return hasher.finalize();
}

}  // namespace

std::expected<ClipboardSnapshot, std::string> SystemClipboard::snapshot() {
  ClipboardSnapshot snapshot;
  const auto items = pasteboard_.items();
  if (!items) return snapshot;
  std::uint64_t total = 0;
  for (const auto& source : *items) {
    ClipboardItem item;
    for (const auto& type : source.types) {
      const auto* data = source.data_for_type(type);
      if (data == nullptr) return std::unexpected(kRepresentationLost);
      // Checked before the copy, so an oversized clipboard is never held twice.
      total += data->size();
      if (total > kClipboardSnapshotLimit) return std::unexpected(kSnapshotTooLarge);
      item.representations.push_back({type, *data});
    }
    snapshot.items.push_back(std::move(item));
  }
  return snapshot;
}

std::expected<Blake3Digest, std::string> clipboard_fingerprint() {
  // Held for the whole reading, so a backend swapped meanwhile stays alive.
  const std::shared_ptr<platform::Backend> backend = platform::backend();
  auto& pasteboard = backend->pasteboard();
  const auto before = pasteboard.change_count();
  auto snapshot = SystemClipboard(pasteboard).snapshot();
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  if (pasteboard.change_count() != before) return std::unexpected(kChangedWhileFingerprinting);
  return digest(*snapshot);
}

}  // namespace cua
