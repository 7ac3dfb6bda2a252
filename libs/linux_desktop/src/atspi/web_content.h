// Web pages as an agent reads them. A web engine hands its document over
// element by element, wrappers and all: a paragraph, then each run of its text
// as a child of its own; a label, then its text again; a form's rows as empty
// paragraphs. Here the read tree is shaped into the page: each element carries
// its own text (an inline link's words in place), the runs it repeats are
// left out, the wrappers that carry nothing give their place to their
// children, a select shows its chosen option and its options, and the parts of
// the document outside the visible area are counted where they were left out.
#pragma once

#include "tree.h"

namespace linux_desktop {

// The character a web engine's text puts where a child element sits.
inline constexpr std::string_view kEmbeddedObject = "\xEF\xBF\xBC";

// A run of text exposed as an element of its own (Chromium's): its words are
// already in its parent's text, and nothing is done with it.
bool is_text_run(const Node& n);

// Shapes the shown tree of a web engine's application (Snapshot::web) in place.
void shape_web_content(Snapshot& s);

// The sentences of the rows that count a document's elements outside its visible area.
std::string elements_above_sentence(std::size_t count);
std::string elements_below_sentence(std::size_t count);

}  // namespace linux_desktop
