// Input with meaning: clicks focus, cmd+a selects, cmd+v pastes, keys type.
#include <algorithm>
#include <cstring>
#include <regex>

#include "behaviour.h"
#include "elements.h"
#include "facilities.h"

namespace sim {
namespace {

// Decides which focused nodes take typing, pasting, deleting, select-all and copying. A secure
// node counts whatever its role is.
bool is_text_entry(const Node& n) {
  return n.role == "AXTextArea" || n.role == "AXTextField" || n.role == "AXSearchField" || node_is_secure(n);
}

// Depth first, with a parent tested before its children, so the first focused node in tree order
// wins if several are marked. The pointer leads into the vectors and is good only while they are
// not resized.
Node* focused_in(std::vector<Node>& nodes) {
  for (auto& n : nodes) {
    if (n.focused) return &n;
    if (Node* f = focused_in(n.children)) return f;
  }
  return nullptr;
}

std::string to_string(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

std::string decode_entities(std::string s) {
  // The ampersand has to come last, or its result would be decoded a second time: "&amp;lt;" must
  // end as "&lt;" and not as "<". For the same reason the search goes on after the replacement and
  // not inside it.
  const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&nbsp;", " "}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += std::strlen(to)) {
      s.replace(pos, std::strlen(from), to);
    }
  }
  return s;
}

struct Pasted {
  std::string text;
  bool styled = false;
};

// What a rich text view makes of the pasteboard: HTML first, then Markdown,
// then plain text.
std::optional<Pasted> pasted_text(const Scene& s) {
  if (s.pasteboard.items.empty()) return std::nullopt;
  // Only the first pasteboard item is looked at; further items never reach the text.
  const auto& item = s.pasteboard.items.front();
  auto data = [&](std::string_view type) -> std::optional<std::string> {
    for (const auto& e : item) {
      // An entry that lists a type without carrying data is passed over, so the next format gets
      // its chance.
      if (e.type == type && e.data) return to_string(*e.data);
    }
    return std::nullopt;
  };
  if (auto html = data("public.html")) {
    static const std::regex tag("<[^>]*>");
    // The character after the name must be a space or ">", which keeps <br> and <body> from
    // counting as bold.
    static const std::regex bold("<(b|strong)[\\s>]", std::regex::icase);
    // Tags go before entities are decoded; the other way round, a literal "&lt;b&gt;" in the text
    // would turn into a tag and vanish.
    return Pasted{decode_entities(std::regex_replace(*html, tag, "")), std::regex_search(*html, bold)};
  }
  if (auto md = data("net.daringfireball.markdown")) {
    // Looked up in the text before the marks are stripped. "**hi** `x`" gives "hi x" with styled
    // set, while backticks alone leave it unset.
    const bool styled = md->find("**") != std::string::npos || md->find("__") != std::string::npos;
    static const std::regex marks("\\*\\*|__|`");
    return Pasted{std::regex_replace(*md, marks, ""), styled};
  }
  if (auto plain = data("public.utf8-plain-text")) return Pasted{*plain, false};
  return std::nullopt;
}

// There is no caret: text replaces the whole value when all is selected and otherwise goes at its
// end. Either way the selection is gone afterwards.
void insert_text(Node& n, const std::string& text) {
  if (n.all_selected) {
    n.value = text;
  } else {
    n.value += text;
  }
  n.all_selected = false;
}

void erase_back(Node& n) {
  if (n.all_selected) {
    n.value.clear();
  } else {
    // Removes one UTF-8 character, not one byte: for "é" (C3 A9) the loop drops the continuation
    // byte A9 and the line below drops the lead byte C3.
    while (!n.value.empty() && (static_cast<unsigned char>(n.value.back()) & 0xC0) == 0x80) {
      n.value.pop_back();
    }
    if (!n.value.empty()) n.value.pop_back();
  }
  n.all_selected = false;
}

bool has(const p::KeyCombination& k, p::Modifier m) {
  return std::find(k.modifiers.begin(), k.modifiers.end(), m) != k.modifiers.end();
}

// Runs `act` on the focused text entry of the app's focused window.
template <class F>
bool with_focused_entry(Desktop& d, std::int32_t pid, F&& act) {
  bool handled = false;
  // Finding nothing to act on is not an error, so the update still succeeds; handled alone tells
  // whether act ran and accepted.
  auto r = d.store().update([&](Scene& s) -> std::expected<void, std::string> {
    Application* app = find_app_by_pid(s, pid);
    if (app == nullptr || !app_is_up(*app, unix_now_ms())) return {};
    const Window* fw = focused_window(*app);
    if (fw == nullptr) return {};
    // focused_window gives a const pointer, so the window is found again by number to get one that
    // can be changed. This relies on that window belonging to the same application.
    Window& w = *std::find_if(app->windows.begin(), app->windows.end(),
                              [&](const Window& x) { return x.number == fw->number; });
    Node* n = focused_in(w.children);
    if (n == nullptr || !is_text_entry(*n)) return {};
    handled = act(s, w, *n);
    return {};
  });
  return r && handled;
}

// The app's windows a point can fall in, front-most first: the focused one, then the others.
std::vector<Window*> windows_in_order(Application& app) {
  std::vector<Window*> order;
  if (const Window* fw = focused_window(app)) {
    for (auto& w : app.windows) {
      if (w.number == fw->number) order.push_back(&w);
    }
  }
  for (auto& w : app.windows) {
    // The focused window already heads the list and is skipped by address, so no window is listed
    // twice.
    if (window_is_shown(w) && (order.empty() || &w != order.front())) order.push_back(&w);
  }
  return order;
}

// Runs `act` on the app's front-most window under the point; the pointer ends
// there whether or not a window was hit, as a real pointer would.
template <class F>
bool at_point(Desktop& d, std::int32_t pid, p::Point at, p::Point pointer_after, F&& act) {
  // Refused before the update starts, so a bad pid does not even move the pointer.
  if (pid <= 0) return false;
  auto r = d.store().update([&](Scene& s) -> std::expected<void, std::string> {
    // Set before the application is looked up, so the pointer moves even when that application is
    // down.
    s.pointer = pointer_after;
    Application* app = find_app_by_pid(s, pid);
    const auto now = unix_now_ms();
    if (app == nullptr || !app_is_up(*app, now)) return {};
    for (Window* w : windows_in_order(*app)) {
      if (!contains(w->frame, at.x, at.y)) continue;
      act(*app, *w, now);
      // Stops at the first window that contains the point; windows behind it do not get the event.
      return {};
    }
    return {};
  });
  // Reports whether the store update went through. A click that hit no window still gives true.
  return r.has_value();
}

}  // namespace

// Modifiers are ignored, and a click count of 2 or more acts once, like a single click.
bool SimInput::post_mouse_click(std::int32_t pid, p::Point location, p::MouseButton button, int click_count,
                                std::span<const p::Modifier>) {
  if (click_count < 1) return false;
  return at_point(d_, pid, location, location, [&](Application& app, Window& w, std::int64_t now) {
    const auto path = nodes_at(app, w, location.x, location.y, now);
    // A click on a bare part of the window brings the window into focus but leaves the focused
    // node as it was.
    if (path.empty()) {
      app.focused_window = w.number;
      return;
    }
    Node& n = *path.back();
    focus_node(app, w, n);
    // A left click presses what can be pressed; other buttons only focus.
    const bool pressable = std::ranges::find(n.actions, "AXPress") != n.actions.end();
    if (button == p::MouseButton::Left && pressable) press_node(w, n);
  });
}

bool SimInput::post_scroll(std::int32_t pid, p::Point location, int lines_down, int lines_right) {
  return at_point(d_, pid, location, location, [&](Application& app, Window& w, std::int64_t now) {
    scroll_at(app, w, location, lines_down, lines_right, now);
  });
}

bool SimInput::post_drag(std::int32_t pid, p::Point from, p::Point to) {
  // The starting point alone picks the window, so a drag may end outside it; the pointer is left
  // at the end point.
  return at_point(d_, pid, from, to,
                  [&](Application& app, Window& w, std::int64_t now) { drag_in(app, w, from, to, now); });
}

std::optional<p::Point> SimInput::pointer_location() {
  const auto scene = d_.store().load();
  if (!scene) return std::nullopt;
  return (*scene)->pointer;
}

bool SimInput::warp_pointer(p::Point location) {
  return d_.store()
      .update([&](Scene& s) -> std::expected<void, std::string> {
        s.pointer = location;
        return {};
      })
      .has_value();
}

// Command shortcuts are tested before plain typing, so cmd+a never types an "a". A combination
// that matches no branch changes nothing and still gives true.
bool SimInput::post_key(std::int32_t pid, const p::KeyCombination& key) {
  if (pid <= 0) return false;
  const bool cmd = has(key, p::Modifier::Command);
  if (cmd && key.key == "a") {
    with_focused_entry(d_, pid, [](Scene&, Window&, Node& n) { return n.all_selected = true; });
  } else if (cmd && key.key == "v") {
    with_focused_entry(d_, pid, [](Scene& s, Window& w, Node& n) {
      const auto pasted = pasted_text(s);
      if (!pasted) return false;
      insert_text(n, pasted->text);
      // The indicator is optional: a window without a node of that identifier just takes the text.
      // Where there is one, it shows whether the pasted source had bold marks.
      if (Node* indicator = find_identifier(w.children, "rich-style-indicator")) {
        indicator->value = pasted->styled ? "Rich: bold" : "Rich: plain";
      }
      return true;
    });
  } else if (cmd && key.key == "c") {
    with_focused_entry(d_, pid, [](Scene& s, Window&, Node& n) {
      // As on macOS, a password field refuses to give its text to the pasteboard.
      if (node_is_secure(n)) return false;
      // Replaces all earlier items by a single plain text entry, so a later paste finds no HTML or
      // Markdown left over from before.
      s.pasteboard.items = {{PasteboardEntry{"public.utf8-plain-text",
                                             std::vector<std::uint8_t>(n.value.begin(), n.value.end())}}};
      ++s.pasteboard.change_count;
      return true;
    });
  } else if (key.key == "delete") {
    with_focused_entry(d_, pid, [](Scene&, Window&, Node& n) {
      erase_back(n);
      return true;
    });
  } else if (!cmd && (key.key == "return" || key.key.size() == 1)) {
    const std::string text = key.key == "return" ? "\n" : key.key;
    return post_text(pid, text);
  }
  return true;
}

bool SimInput::post_text(std::int32_t pid, const std::string& utf8) {
  if (pid <= 0) return false;
  // The outcome is not passed on: text sent while no text entry has focus is dropped, and the post
  // still counts as made.
  with_focused_entry(d_, pid, [&](Scene&, Window&, Node& n) {
    insert_text(n, utf8);
    return true;
  });
  return true;
}

bool SimInput::post_appkit_event(std::int32_t pid, const p::AppKitEvent& event) {
  // AppKit-defined events only tell the app about its activation; the simulated
  // apps draw the same either way.
  (void)event;
  return pid > 0;
}

}  // namespace sim
