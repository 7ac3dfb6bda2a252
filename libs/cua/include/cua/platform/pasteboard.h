// The general pasteboard (NSPasteboard).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cua::platform {

// One NSPasteboardItem: the types it lists, in order, and the data it holds.
// An item may list a type for which it yields no data.
struct PasteboardItem {
  std::vector<std::string> types;
  std::map<std::string, std::vector<std::uint8_t>> data;

  // dataForType:
  [[nodiscard]] const std::vector<std::uint8_t>* data_for_type(const std::string& type) const {
    const auto it = data.find(type);
    return it == data.end() ? nullptr : &it->second;
  }
};

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // name: which pasteboard this is (one per display or desktop), so what is
  // saved from one is never written to another.
  virtual std::string name() = 0;
  virtual std::int64_t change_count() = 0;
  // pasteboardItems; empty when the pasteboard returns nothing.
  virtual std::optional<std::vector<PasteboardItem>> items() = 0;
  // clearContents + writeObjects:; the new change count, or nothing when the
  // pasteboard did not take the items (writeObjects: answered NO).
  virtual std::optional<std::int64_t> write(const std::vector<PasteboardItem>& items) = 0;
};

}  // namespace cua::platform
