// Reads the usage data out of `mdls -plist -` output by plain text search:
// the tool's property list is regular enough, and a damaged one only costs
// the affected records their data.
#include <array>
#include <charconv>
#include <utility>

#include "cua/apps.h"
#include "cua/time.h"

namespace cua::apps {
namespace {

// Replaced in this order, so "&amp;lt;" becomes "&lt;".
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kEntities = {{
    {"&quot;", "\""},
    {"&apos;", "'"},
    {"&lt;", "<"},
    {"&gt;", ">"},
    {"&amp;", "&"},
}};

// Makes one left-to-right pass per entity. Inserted text is not looked at again in the same pass,
// so "&amp;amp;" becomes "&amp;" and not "&".
std::string replace_entities(std::string text) {
  for (const auto& [entity, replacement] : kEntities) {
    std::string out;
    std::size_t from = 0;
    for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, from)) {
      out.append(text, from, at - from).append(replacement);
      // Continues after the entity just replaced; the rest after the last match is appended below.
      from = at + entity.size();
    }
    out.append(text, from);
    text = std::move(out);
  }
  return text;
}

// The text of the first <element> after the first <key>name</key>.
std::optional<std::string_view> value_of(std::string_view body, std::string_view name, std::string_view element) {
  const std::string key = "<key>" + std::string(name) + "</key>";
  const auto at_key = body.find(key);
  if (at_key == std::string_view::npos) return std::nullopt;
  const std::string open = "<" + std::string(element) + ">";
  // Searching starts after the key's closing tag, so an element that precedes the key is not
  // picked up. The result is a view into body, with entities still encoded.
  const auto at_open = body.find(open, at_key + key.size());
  if (at_open == std::string_view::npos) return std::nullopt;
  const std::size_t begin = at_open + open.size();
  const auto at_close = body.find("</" + std::string(element) + ">", begin);
  if (at_close == std::string_view::npos) return std::nullopt;
  return body.substr(begin, at_close - begin);
}

std::optional<std::uint64_t> parse_use_count(std::string_view text) {
  // from_chars accepts no leading plus, so one is removed first: "+5" gives 5 and "++5" gives
  // nothing.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits that fit 64 bits. "12 ", "-1" and a number too large give
  // nothing instead of a partial or wrapped value.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The text between the first <array> and the last </array> after it.
std::optional<std::string_view> array_body(std::string_view output) {
  constexpr std::string_view kOpen = "<array>";
  const auto open = output.find(kOpen);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t begin = open + kOpen.size();
  // Searching from the end finds the outer closing tag, so an array nested in a record does not
  // cut the list short.
  const auto close = output.rfind("</array>");
  // A closing tag before the opening one does not count as a pair.
  if (close == std::string_view::npos || close < begin) return std::nullopt;
  return output.substr(begin, close - begin);
}

}  // namespace

// Goes through the records one dict at a time and returns usage data by path key. Text without an
// array gives an empty map.
std::map<std::string, UsageData> parse_mdls_usage(std::string_view output,
                                                  const std::map<std::string, std::string>& path_map) {
  std::map<std::string, UsageData> usage;
  const auto records = array_body(output);
  if (!records) return usage;
  constexpr std::string_view kDictOpen = "<dict>";
  constexpr std::string_view kDictClose = "</dict>";
  std::size_t from = 0;
  for (;;) {
    const auto open = records->find(kDictOpen, from);
    if (open == std::string_view::npos) break;
    const std::size_t begin = open + kDictOpen.size();
    const auto close = records->find(kDictClose, begin);
    // A last record that was cut off ends the loop, and the complete records before it are kept.
    if (close == std::string_view::npos) break;
    const std::string_view body = records->substr(begin, close - begin);
    // Moved on before the record is examined, so that skipping one without a path still advances
    // the loop instead of reading it again.
    from = close + kDictClose.size();

    const auto raw_path = value_of(body, "kMDItemPath", "string");
    if (!raw_path) continue;
    // The entities go first, because the keys of path_map are built from plain paths:
    // "R&amp;D.app" must become "R&D.app" to match. Then the volume prefix is removed and the
    // components are normalised.
    std::string key = path_components_key(normalize_spotlight_path(replace_entities(std::string(*raw_path))));
    // A record reported under its resolved path is filed under the path that was scanned, which is
    // the one records_with_usage looks up. A path not in the map keeps its own key.
    if (const auto mapped = path_map.find(key); mapped != path_map.end()) key = path_components_key(mapped->second);

    UsageData data;
    // Date and count are independent: a missing or unreadable one stays empty and the other is
    // still stored.
    if (const auto date = value_of(body, "kMDItemLastUsedDate_Ranking", "date")) {
      data.last_used_date = parse_rfc3339_reference_seconds(*date);
    }
    if (const auto count = value_of(body, "kMDItemUseCount", "integer")) data.use_count = parse_use_count(*count);
    usage.insert_or_assign(std::move(key), data);  // a later record for one path wins
  }
  return usage;
}

}  // namespace cua::apps
