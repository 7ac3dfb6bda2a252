// Pasteboard items as bytes: for the clipboard journal and for handing the
// X11 selection to the keeper process.
#include "byte_fields.h"
#include "cua/pasteboard.h"

namespace cua {
using byte_fields::get_bytes;
using byte_fields::get_u64;
using byte_fields::put_bytes;
using byte_fields::put_u64;

// Per item: its type count, then per type the name, a data flag and the data.
std::string encode_pasteboard_items(const std::vector<platform::PasteboardItem>& items) {
  std::string out;
  put_u64(out, items.size());
  for (const auto& item : items) {
    put_u64(out, item.types.size());
    for (const auto& type : item.types) {
      put_bytes(out, type);
      const auto* data = item.data_for_type(type);
      out.push_back(data != nullptr ? 1 : 0);
      if (data == nullptr) continue;
      put_u64(out, data->size());
      out.append(data->begin(), data->end());
    }
  }
  return out;
}

std::optional<std::vector<platform::PasteboardItem>> decode_pasteboard_items(std::string_view in) {
  std::uint64_t count = 0;
  // Every item takes at least eight bytes, so a count beyond the input is a lie.
  if (!get_u64(in, count) || count > in.size() / 8) return std::nullopt;
  std::vector<platform::PasteboardItem> items(count);
  for (auto& item : items) {
    std::uint64_t types = 0;
    if (!get_u64(in, types) || types > in.size() / 9) return std::nullopt;
    for (std::uint64_t t = 0; t < types; ++t) {
      std::string_view type, data;
      if (!get_bytes(in, type) || in.empty()) return std::nullopt;
      const bool has_data = in.front() != 0;
      in.remove_prefix(1);
      if (has_data && !get_bytes(in, data)) return std::nullopt;
      item.types.emplace_back(type);
      if (has_data) item.data.emplace(type, std::vector<std::uint8_t>(data.begin(), data.end()));
    }
  }
  if (!in.empty()) return std::nullopt;
  return items;
}

}  // namespace cua
