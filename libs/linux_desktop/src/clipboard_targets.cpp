// The vocabulary between pasteboard types and X selection targets, as a table.
#include "clipboard_targets.h"

#include <algorithm>
#include <array>

namespace linux_desktop {
namespace {

struct TypeTargets {
  std::string_view type;
  std::array<std::string_view, 5> targets;  // preferred first; empty entries unused
};
constexpr std::array<TypeTargets, 6> kTypeTargets{{
    {"public.utf8-plain-text", {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "text/plain"}},
    {"public.html", {"text/html"}},
    {"public.rtf", {"text/rtf", "application/rtf"}},
    {"net.daringfireball.markdown", {"text/markdown"}},
    {"public.png", {"image/png"}},
    {"public.file-url", {"text/uri-list"}},
}};

// Targets about the selection itself rather than its content.
constexpr std::array<std::string_view, 7> kControlTargets{
    "TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY"};

const TypeTargets* entry_for_type(std::string_view type) {
  const auto* it = std::ranges::find(kTypeTargets, type, &TypeTargets::type);
  return it == kTypeTargets.end() ? nullptr : it;
}

}  // namespace

std::vector<std::string> targets_for_type(std::string_view type) {
  const TypeTargets* entry = entry_for_type(type);
  if (entry == nullptr) return {std::string(type)};
  std::vector<std::string> out;
  for (const auto t : entry->targets) {
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::string type_for_target(std::string_view target) {
  for (const auto& entry : kTypeTargets) {
    if (std::ranges::find(entry.targets, target) != entry.targets.end()) return std::string(entry.type);
  }
  return std::string(target);
}

bool is_control_target(std::string_view target) {
  return std::ranges::find(kControlTargets, target) != kControlTargets.end();
}

// STRING is Latin-1 (ICCCM); every other text target is read as it comes.
std::vector<std::uint8_t> as_utf8_if_latin1(std::string_view target, std::vector<std::uint8_t> data) {
  if (target != "STRING") return data;
  std::vector<std::uint8_t> out;
  for (const std::uint8_t c : data) {
    if (c < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(static_cast<std::uint8_t>(0xC0 | (c >> 6)));
      out.push_back(static_cast<std::uint8_t>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace linux_desktop
