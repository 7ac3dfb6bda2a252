#include "web_content.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <optional>
#include <set>

#include "vocabulary.h"

namespace linux_desktop {
namespace {

using Children = std::map<std::string, std::vector<const Node*>>;

// Every element the read holds below each element, shown or not, in order.
Children all_children(const Snapshot& s) {
  Children out;
  for (const auto& [path, node] : s.nodes) {
    if (!node.parent.empty() && s.nodes.contains(node.parent)) out[node.parent].push_back(&node);
  }
  for (auto& [parent, kids] : out) {
    std::ranges::stable_sort(kids, [](const Node* a, const Node* b) {
      return std::pair(a->index_in_parent, a->path) < std::pair(b->index_in_parent, b->path);
    });
  }
  return out;
}

const std::vector<const Node*>& children_of(const Children& all, const std::string& path) {
  static const std::vector<const Node*> kNone;
  const auto found = all.find(path);
  return found == all.end() ? kNone : found->second;
}

// A child whose words read as part of its parent's sentence.
bool is_inline(const Node& n) { return n.role == role::kLink || n.role == role::kStatic; }

std::string trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kSpace) - first + 1));
}

// A list item's marker ("•", "1.", "a)"): drawn, not said.
bool is_list_marker(std::string_view text) {
  static constexpr auto kBullets = std::to_array<std::string_view>({"•", "◦", "▪", "‣", "-", "*", "–"});
  const std::string t = trimmed(text);
  if (std::ranges::find(kBullets, t) != kBullets.end()) return true;
  if (t.size() < 2 || (t.back() != '.' && t.back() != ')')) return false;
  const std::string_view stem = std::string_view(t).substr(0, t.size() - 1);
  return std::ranges::all_of(stem, [](unsigned char c) { return std::isdigit(c); }) ||
         (stem.size() == 1 && std::isalpha(static_cast<unsigned char>(stem[0])));
}

struct OwnText {
  std::string words;     // the element's own words, embedded children left out
  std::string sentence;  // the same with the words of its inline children in place
};

// An element's text read with the children that each embedded-object
// character stands for (in order, text runs aside).
OwnText own_text(const std::string& text, const std::vector<const Node*>& kids) {
  std::vector<const Node*> embedded;
  std::ranges::copy_if(kids, std::back_inserter(embedded), [](const Node* k) { return !is_text_run(*k); });
  std::string words, sentence;
  std::size_t next = 0, from = 0;
  for (;;) {
    const auto at = text.find(kEmbeddedObject, from);
    const std::string_view run = std::string_view(text).substr(from, at == std::string::npos ? std::string::npos : at - from);
    words += run;
    sentence += run;
    if (at == std::string::npos) break;
    if (next < embedded.size()) {
      const Node* child = embedded[next++];
      if (is_inline(*child)) sentence += child->name;
    }
    from = at + kEmbeddedObject.size();
  }
  if (is_list_marker(words)) return {{}, {}};
  return {trimmed(words), trimmed(sentence)};
}

// The options of a select: the items of the list it holds (Chromium and Gecko
// hold them in a menu of its own), and the one chosen.
void read_options(Node& select, const Children& all) {
  std::vector<const Node*> items;
  for (const Node* child : children_of(all, select.path)) {
    if (child->role == role::kMenuItem) items.push_back(child);
    for (const Node* item : children_of(all, child->path)) {
      if (item->role == role::kMenuItem) {
        items.push_back(item);
        select.option_list = child->path;
      }
    }
  }
  if (select.option_list.empty() && !items.empty()) select.option_list = select.path;
  for (const Node* item : items) {
    select.options.push_back({item->name, item->path, item->index_in_parent});
    if (item->has(state::kSelected) && !select.shown_item) select.shown_item = item->name;
  }
}

bool has_area(const std::optional<cua::platform::Rect>& r) { return r && r->width > 0 && r->height > 0; }

// Gecko leaves its document's place unknown at times: the frame holding it has it.
void place_documents(Snapshot& s, const std::vector<std::string>& documents) {
  for (const auto& path : documents) {
    Node& doc = s.nodes.at(path);
    for (const Node* up = s.find(doc.parent); up != nullptr && !has_area(doc.extents); up = s.find(up->parent)) {
      if (has_area(up->extents)) doc.extents = up->extents;
    }
  }
}

// Wrappers that give their place to their children when they carry nothing:
// no name, no words of their own, nothing to do.
constexpr auto kWrappers = std::to_array<std::uint32_t>({role::kFiller, role::kInternalFrame, role::kLabel,
                                                         role::kPanel, role::kParagraph, role::kSection, role::kForm,
                                                         32 /* LIST_ITEM */, role::kStatic});

bool carries_nothing(const Node& n, const std::string& words, const std::vector<const Node*>& kids) {
  if (std::ranges::find(kWrappers, n.role) == kWrappers.end() || n.has(state::kFocused)) return false;
  // A label around its control says only what the control's name says.
  if (n.role == role::kLabel &&
      std::ranges::any_of(kids, [&](const Node* k) { return !is_text_run(*k) && !words.empty() && k->name == words; })) {
    return true;
  }
  if (!n.name.empty() || !words.empty() || n.has(state::kManagesDescendants)) return false;
  return std::ranges::none_of(n.actions, [](const std::string& a) { return map_action(a).has_value(); });
}

struct Shaping {
  Snapshot& s;
  const Children& all;
  std::map<std::string, std::string> words;  // each read element's own words

  // The children of `path` as shown: text runs its own text already says left
  // out, wrappers that carry nothing replaced by their own children.
  std::vector<std::string> shaped_children(const std::string& path, int depth) {
    Node& node = s.nodes.at(path);
    const bool says_text = !node.name.empty() || (node.text && !node.text->empty());
    std::vector<std::string> out;
    for (const auto& child_path : node.children) {
      Node& child = s.nodes.at(child_path);
      if (is_text_run(child) && (says_text || trimmed(child.name).empty())) continue;
      if (child.role == role::kStatic && is_list_marker(child.name)) continue;
      child.children = depth < 64 ? shaped_children(child_path, depth + 1) : std::vector<std::string>();
      if (carries_nothing(child, words[child_path], children_of(all, child_path))) {
        for (const auto& grandchild : child.children) {
          Node& moved = s.nodes.at(grandchild);
          moved.parent = path;
          moved.parent_role = node.role;
          out.push_back(grandchild);
        }
        continue;
      }
      out.push_back(child_path);
    }
    return out;
  }
};

void collect_shown(const Snapshot& s, const std::string& path, std::vector<std::string>& out, int depth) {
  out.push_back(path);
  if (depth > 64) return;
  for (const auto& c : s.nodes.at(path).children) collect_shown(s, c, out, depth + 1);
}

void collect_all(const Children& all, const std::string& path, std::vector<const Node*>& out, int depth) {
  if (depth > 64) return;
  for (const Node* c : children_of(all, path)) {
    out.push_back(c);
    collect_all(all, c->path, out, depth + 1);
  }
}

struct Outside {
  std::size_t above = 0;
  std::size_t below = 0;
};

// The document's elements that are not shown before the first shown one and
// after the last, in document order (text runs count with their element).
Outside count_outside(const Snapshot& s, const Children& all, const std::string& document) {
  std::vector<std::string> listed;
  collect_shown(s, document, listed, 0);
  const std::set<std::string> shown(listed.begin(), listed.end());
  std::vector<const Node*> every;
  collect_all(all, document, every, 0);
  // Text runs count with their element; an empty box (a status line with
  // nothing to say yet) is not something to scroll to.
  std::erase_if(every, [](const Node* n) {
    const bool empty_box = n->name.empty() && n->child_count <= 0 && map_role(n->role).role == "AXGroup";
    return is_text_run(*n) || empty_box;
  });
  auto is_shown = [&](const Node* n) { return shown.contains(n->path); };
  const auto first = std::ranges::find_if(every, is_shown);
  if (first == every.end()) return {};
  const auto last = std::ranges::find_if(every.rbegin(), every.rend(), is_shown).base();
  return {static_cast<std::size_t>(first - every.begin()), static_cast<std::size_t>(every.end() - last)};
}

// A row that says how much of the document lies outside its visible area,
// drawn along its top or bottom edge.
void add_outside_row(Snapshot& s, const std::string& document, bool above, std::size_t count) {
  Node& doc = s.nodes.at(document);
  if (count == 0 || !has_area(doc.extents)) return;
  Node row;
  row.path = document + (above ? "/outside_above" : "/outside_below");
  row.parent = document;
  row.parent_role = doc.role;
  row.role = role::kStatic;
  row.name = above ? elements_above_sentence(count) : elements_below_sentence(count);
  row.states = (std::uint64_t{1} << state::kShowing) | (std::uint64_t{1} << state::kVisible) |
               (std::uint64_t{1} << state::kEnabled);
  row.interfaces = iface::kComponent;
  row.window = doc.window;
  row.detailed = true;
  const auto& e = *doc.extents;
  row.extents = cua::platform::Rect{e.x, above ? e.y : e.y + e.height - 1, e.width, 1};
  if (above) {
    doc.children.insert(doc.children.begin(), row.path);
  } else {
    doc.children.push_back(row.path);
  }
  s.nodes.insert_or_assign(row.path, std::move(row));
}


// A web element is known by its own object path, not by its place among the
// shown: scrolling changes which siblings are shown, an element's path stays.
void name_by_object(Snapshot& s) {
  for (auto& [path, node] : s.nodes) {
    if (node.parent.empty() || node.window == path || node.path_identifier.empty()) continue;
    const auto segment_end = node.path_identifier.rfind('[');
    const auto segment_start = node.path_identifier.rfind('/', segment_end);
    const auto first = segment_start == std::string::npos ? 0 : segment_start + 1;
    node.path_identifier = node.path_identifier.substr(first, segment_end - first) + "[" + path + "]";
  }
}

}  // namespace

bool is_text_run(const Node& n) { return n.role == role::kStatic && !(n.interfaces & iface::kHyperlink); }

std::string elements_above_sentence(std::size_t count) {
  return std::to_string(count) + " more elements above the visible area; scroll up to reach them";
}

std::string elements_below_sentence(std::size_t count) {
  return std::to_string(count) + " more elements below the visible area; scroll down to reach them";
}

void shape_web_content(Snapshot& s) {
  const Children all = all_children(s);
  Shaping shaping{s, all, {}};
  std::vector<std::string> documents;
  for (auto& [path, node] : s.nodes) {
    // Gecko's page text answers every edit with success and keeps its text;
    // Chromium offers no edits at all: text goes in by focus and keys.
    node.interfaces &= ~iface::kEditableText;
    if (node.role == role::kComboBox) read_options(node, all);
    if ((node.role == role::kDocumentWeb || node.role == role::kDocumentFrame) && !node.window.empty()) {
      documents.push_back(path);
    }
    if (!node.text || node.has(state::kEditable)) continue;
    OwnText text = own_text(*node.text, children_of(all, path));
    shaping.words[path] = text.words;
    node.text = text.words.empty() ? std::string() : std::move(text.sentence);
  }
  place_documents(s, documents);
  std::map<std::string, Outside> outside;
  for (const auto& doc : documents) outside[doc] = count_outside(s, all, doc);
  for (const auto& window : s.windows) s.nodes.at(window).children = shaping.shaped_children(window, 1);
  for (const auto& [doc, counts] : outside) {
    add_outside_row(s, doc, true, counts.above);
    add_outside_row(s, doc, false, counts.below);
  }
  name_by_place(s);
  name_by_object(s);
}

}  // namespace linux_desktop
