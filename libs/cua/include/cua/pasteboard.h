// Clipboard snapshots (every representation of every item, in order) and the
// fingerprint that proves the general pasteboard unchanged around an operation.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cua/hashes.h"
#include "cua/platform/pasteboard.h"

namespace cua {

// The most data bytes a snapshot may hold, summed over all representations.
inline constexpr std::uint64_t kClipboardSnapshotLimit = 67108864;  // 64 MiB

struct ClipboardRepresentation {
  std::string type;  // pasteboard type identifier, UTF-8
  std::vector<std::uint8_t> data;

  friend bool operator==(const ClipboardRepresentation&, const ClipboardRepresentation&) = default;
};

struct ClipboardItem {
  std::vector<ClipboardRepresentation> representations;  // in the item's type order

  friend bool operator==(const ClipboardItem&, const ClipboardItem&) = default;
};

struct ClipboardSnapshot {
  std::vector<ClipboardItem> items;  // in the pasteboard's item order

  friend bool operator==(const ClipboardSnapshot&, const ClipboardSnapshot&) = default;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // A complete copy, or the reason none can be made; never a partial one.
  virtual std::expected<ClipboardSnapshot, std::string> snapshot() = 0;
};

// One pasteboard of the platform, read only; the pasteboard must outlive it.
class SystemClipboard final : public Clipboard {
 public:
  explicit SystemClipboard(platform::Pasteboard& pasteboard) : pasteboard_(pasteboard) {}
  std::expected<ClipboardSnapshot, std::string> snapshot() override;

 private:
  platform::Pasteboard& pasteboard_;
};

// BLAKE3 of the general pasteboard's content, each count and length as a
// little-endian u64 before what it counts. Fails when the pasteboard changes
// while it is read; the caller may simply try again.
std::expected<Blake3Digest, std::string> clipboard_fingerprint();

// Items as bytes (every type, with or without data, in order) and back;
// nullopt for malformed bytes.
std::string encode_pasteboard_items(const std::vector<platform::PasteboardItem>& items);
std::optional<std::vector<platform::PasteboardItem>> decode_pasteboard_items(std::string_view bytes);

}  // namespace cua
