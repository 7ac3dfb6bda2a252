// Console lock, privacy permissions and the pasteboard.
#include <cmath>
#include <filesystem>

#include "facilities.h"

namespace sim {

// The order of the tests matters: is_number() is also true for whole numbers, so integers are
// taken first and 3 stays an integer while 3.5 becomes a float. Strings, booleans and null keep
// their JSON type.
p::Value value_from_json(const nlohmann::json& j) {
  if (j.is_boolean()) return p::Value(j.get<bool>());
  if (j.is_number_integer()) return p::integer_value(j.get<std::int64_t>());
  if (j.is_number()) return p::float_value(j.get<double>());
  if (j.is_string()) return p::Value(j.get<std::string>());
  if (j.is_null()) return p::Value(p::CFNull{});
  // The const operator[] may only be used on a key that exists, so contains() must come first.
  // {"ax_error": -25204} becomes an error value holding -25204; other objects and arrays fall
  // through to a value that records just its type name.
  if (j.is_object() && j.contains("ax_error") && j["ax_error"].is_number_integer()) {
    return p::Value(p::AXErrorValue{j["ax_error"].get<std::int32_t>()});
  }
  return p::Value(p::OtherValue{j.is_array() ? "CFArray" : "CFDictionary"});
}

// Answers for a single path and key. An unreadable scene, another path or key, and a scene without
// a registry value all look alike to the caller: the property is absent.
std::optional<p::Value> SimConsole::registry_property(std::string_view entry_path,
                                                      std::string_view key) {
  const auto scene = d_.scene();
  if (!scene || entry_path != p::kRegistryRootPath || key != p::kConsoleLockedProperty ||
      !scene->lock.registry) {
    return std::nullopt;
  }
  return value_from_json(*scene->lock.registry);
}

std::optional<std::map<std::string, p::Value>> SimConsole::session_dictionary() {
  const auto scene = d_.scene();
  if (!scene || !scene->lock.session_present) return std::nullopt;
  std::map<std::string, p::Value> dict;
  dict["kCGSSessionOnConsoleKey"] = p::Value(true);
  dict["kCGSSessionUserIDKey"] = p::integer_value(501);
  // An unset lock state leaves the key out, which differs from storing false; a caller can be
  // shown both cases.
  if (scene->lock.session_locked) {
    dict[std::string(p::kSessionScreenIsLockedKey)] = value_from_json(*scene->lock.session_locked);
  }
  return dict;
}

bool SimPrivacy::accessibility_trusted() {
  const auto scene = d_.scene();
  return scene && scene->permissions.accessibility;
}

bool SimPrivacy::screen_capture_preflight() {
  const auto scene = d_.scene();
  return scene && scene->permissions.screen_recording;
}

// A request shows the system prompt (counted) and answers with the state
// before the user acts; a scene may let the simulated user grant it.
bool SimPrivacy::request(bool Permissions::*which) {
  // Stays false if the update fails before the change runs, so an unreadable state counts as not
  // granted.
  bool before = false;
  (void)d_.store().update([&](Scene& s) -> std::expected<void, std::string> {
    before = s.permissions.*which;
    // A permission already held shows no prompt. With grant_on_request set and nothing granted,
    // the first call returns false and raises prompts from 0 to 1; the second returns true and
    // prompts stays at 1.
    if (before) return {};
    ++s.permissions.prompts;
    if (s.permissions.grant_on_request) s.permissions.*which = true;
    return {};
  });
  return before;
}

bool SimPrivacy::accessibility_trusted_with_prompt(bool prompt) {
  if (!prompt) return accessibility_trusted();
  return request(&Permissions::accessibility);
}

bool SimPrivacy::screen_capture_request() { return request(&Permissions::screen_recording); }

// One pasteboard per state folder, however the folder's path was spelled.
std::string SimPasteboard::name() {
  std::error_code ec;
  const auto canonical = std::filesystem::weakly_canonical(d_.store().dir(), ec);
  return "simulated:" + (ec ? d_.store().dir() : canonical.string());
}

std::int64_t SimPasteboard::change_count() {
  const auto scene = d_.scene();
  return scene ? scene->pasteboard.change_count : 0;
}

std::optional<std::vector<p::PasteboardItem>> SimPasteboard::items() {
  auto scene = d_.scene();
  if (!scene) return std::nullopt;
  // The snapshot was taken before this bump, so the items returned belong to the older count. A
  // caller that reads the count before and after sees, say, 7 and then 8.
  if (scene->pasteboard.changes_while_read) {
    // Another application writes while we read.
    (void)d_.store().update([](Scene& s) -> std::expected<void, std::string> {
      ++s.pasteboard.change_count;
      return {};
    });
  }
  std::vector<p::PasteboardItem> out;
  for (const auto& item : scene->pasteboard.items) {
    p::PasteboardItem pi;
    for (const auto& e : item) {
      pi.types.push_back(e.type);
      // A type without data is still listed in types but gets no entry in data.
      if (e.data) pi.data[e.type] = *e.data;
    }
    out.push_back(std::move(pi));
  }
  return out;
}

// Replaces the whole pasteboard; an empty list clears it and still raises the count.
std::optional<std::int64_t> SimPasteboard::write(const std::vector<p::PasteboardItem>& items) {
  std::int64_t count = 0;
  const auto stored = d_.store().update([&](Scene& s) -> std::expected<void, std::string> {
    s.pasteboard.items.clear();
    for (const auto& item : items) {
      std::vector<PasteboardEntry> entries;
      for (const auto& type : item.types) {
        const auto* data = item.data_for_type(type);
        entries.push_back({type, data ? std::optional(*data) : std::nullopt});
      }
      s.pasteboard.items.push_back(std::move(entries));
    }
    // Taken inside the update, so the count belongs to this write even if another process writes
    // right after it.
    count = ++s.pasteboard.change_count;
    return {};
  });
  if (!stored) return std::nullopt;
  return count;
}

}  // namespace sim
