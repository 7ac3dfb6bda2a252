/*
 * Turns clipboard markup into plain text and one bold flag in a single left-to-right pass, with no
 * parse tree. Both converters copy whatever they do not recognise as markup. The flag covers the
 * whole result: one bold mark anywhere sets it, and nothing clears it.
 */
#include "rich_paste.h"

#include <array>
#include <algorithm>
#include <cctype>

namespace fixture {
namespace {

struct Entity {
  std::string_view name;
  std::string_view text;
};
constexpr std::array<Entity, 6> kEntities{
    {{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "}, {"&amp;", "&"}}};

// The tag's lower-case name, without a leading slash.
std::string tag_name(std::string_view tag) {
  std::size_t i = tag.starts_with('/') ? 1 : 0;
  std::string name;
  // Stops at the first character that is not a letter or digit, so `b class="x"` gives "b" while
  // "br" stays "br".
  while (i < tag.size() && std::isalnum(static_cast<unsigned char>(tag[i]))) {
    name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(tag[i++]))));
  }
  return name;
}

}  // namespace

Pasted from_html(std::string_view html) {
  Pasted out;
  for (std::size_t i = 0; i < html.size();) {
    if (html[i] == '<') {
      const std::size_t close = html.find('>', i);
      // An unclosed tag drops the rest of the input.
      if (close == std::string_view::npos) break;
      const std::string name = tag_name(html.substr(i + 1, close - i - 1));
      if (html[i + 1] != '/' && (name == "b" || name == "strong")) out.bold = true;
      i = close + 1;
      continue;
    }
    if (html[i] == '&') {
      const auto* e = std::find_if(kEntities.begin(), kEntities.end(),
                                   [&](const Entity& x) { return html.substr(i).starts_with(x.name); });
      if (e != kEntities.end()) {
        out.text += e->text;
        // Decoded text is not scanned again: "&amp;lt;" becomes "&lt;", not "<".
        i += e->name.size();
        continue;
      }
    }
    out.text.push_back(html[i++]);
  }
  return out;
}

Pasted from_markdown(std::string_view markdown) {
  Pasted out;
  for (std::size_t i = 0; i < markdown.size();) {
    const std::string_view rest = markdown.substr(i);
    // A single * or _ falls through and stays in the text.
    if (rest.starts_with("**") || rest.starts_with("__")) {
      out.bold = true;
      i += 2;
    } else if (rest.starts_with('`')) {
      ++i;
    } else {
      out.text.push_back(markdown[i++]);
    }
  }
  return out;
}

}  // namespace fixture
