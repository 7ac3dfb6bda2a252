// What the fixture makes of clipboard content: the text it inserts and whether
// that text carries bold styling.
#pragma once

#include <string>
#include <string_view>

namespace fixture {

struct Pasted {
  std::string text;
  bool bold = false;
};

// HTML: the text without tags, with the common entities decoded; bold for <b> or <strong>.
Pasted from_html(std::string_view html);
// Markdown: the text without emphasis marks; bold for ** or __.
Pasted from_markdown(std::string_view markdown);

}  // namespace fixture
