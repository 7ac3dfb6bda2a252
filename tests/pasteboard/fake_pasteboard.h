// A pasteboard whose content a test sets, and items built from strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cua/platform/pasteboard.h"

namespace cua {

using platform::PasteboardItem;

inline std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

inline PasteboardItem item(std::vector<std::pair<std::string, std::vector<std::uint8_t>>> representations) {
  PasteboardItem out;
  for (auto& [type, data] : representations) {
    out.types.push_back(type);
    out.data.emplace(type, std::move(data));
  }
  return out;
}

// A pasteboard whose content the test sets; a copy made by another
// application can be simulated while the items are being read.
class FakePasteboard : public platform::Pasteboard {
 public:
  std::string name() override { return name_; }
  std::int64_t change_count() override { return count; }
  std::optional<std::vector<PasteboardItem>> items() override {
    if (copy_while_reading) ++count;
    return content;
  }
  std::optional<std::int64_t> write(const std::vector<PasteboardItem>& items) override {
    if (writes_left == 0) return std::nullopt;
    --writes_left;
    content = items;
    return ++count;
  }

  std::optional<std::vector<PasteboardItem>> content;
  std::int64_t count = 1;
  bool copy_while_reading = false;
  std::size_t writes_left = SIZE_MAX;  // then refused, as by a pasteboard whose owner has gone
  std::string name_ = "fake";
};

}  // namespace cua
