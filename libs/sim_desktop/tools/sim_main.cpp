// brisq-cua-sim: looks at and changes the simulated desktop.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "cua/screen.h"
#include "desktop.h"
#include "render.h"
#include "scene.h"
#include "state.h"

namespace {

using Result = std::expected<void, std::string>;
using Args = std::vector<std::string>;

constexpr const char* kUsage =
    "usage: brisq-cua-sim COMMAND\n"
    "  init [SCENE.json]          (re)create the desktop from a scene (default: built-in)\n"
    "  show                       print the desktop\n"
    "  lock | unlock              lock or unlock the console session\n"
    "  launch APP | quit APP      start (and bring to front) or quit an application\n"
    "  front APP                  bring a running application to the front\n"
    "  move WINDOW X Y            move a window (number or title) to X, Y points\n"
    "  clipboard set TEXT | clipboard show\n"
    "  screenshot APP FILE.png    write a PNG of the application's front window\n"
    "  fixture-marker MARKER      put MARKER into the synthetic fixture's text area\n"
    "  shutdown                   quit every running application\n"
    "The state folder is $BRISQ_CUA_SIM_DIR, else $HOME/.brisq-cua-sim.\n";

// The value stored in Scene::frontmost. Applications without an identifier fall back to their
// name, and cmd_quit turns the key back into an application with find_app.
std::string app_key(const sim::Application& a) { return a.bundle_id.empty() ? a.name : a.bundle_id; }

// The pointer leads into the given scene, so it must not outlive that scene or the update callback
// it was obtained in.
std::expected<sim::Application*, std::string> named_app(sim::Scene& s, const std::string& name) {
  if (sim::Application* a = sim::find_app(s, name)) return a;
  return std::unexpected("no application named \"" + name + "\" in the simulated desktop");
}

// The scene is parsed before the store is reset, so an unreadable or invalid file leaves the
// existing desktop as it was.
Result cmd_init(sim::StateStore& store, const Args& a) {
  std::string text(sim::default_scene_text());
  if (a.size() == 1) {
    std::ifstream f(a[0], std::ios::binary);
    if (!f) return std::unexpected("cannot read scene " + a[0]);
    text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  auto scene = sim::parse_scene(text);
  // The error is prefixed with the file name, or with "default scene" when no argument was given.
  if (!scene) return std::unexpected((a.empty() ? std::string("default scene") : a[0]) + ": " + scene.error());
  if (auto r = store.reset(std::move(*scene)); !r) return r;
  std::printf("simulated desktop ready in %s\n", store.dir().c_str());
  return {};
}

std::string rect_text(const sim::Rect& r) {
  std::ostringstream o;
  o << r.x << "," << r.y << " " << r.width << "x" << r.height;
  return o.str();
}

// Keeps a missing value apart from a stored JSON null: the first prints as absent, the second as
// null.
std::string value_text(const std::optional<nlohmann::json>& v) { return v ? v->dump() : "absent"; }

Result cmd_show(sim::StateStore& store, const Args&) {
  auto scene = store.load();
  if (!scene) return std::unexpected(scene.error());
  const sim::Scene& s = **scene;
  // Taken once so that the frontmost mark, the running state and the window list all describe the
  // same moment.
  const auto now = sim::unix_now_ms();
  std::printf("state: %s\n", store.dir().c_str());
  for (const auto& d : s.displays) {
    std::printf("display %u: %s scale %g\n", d.id, rect_text(d.frame).c_str(), d.scale);
  }
  const sim::Application* front = sim::frontmost_app(s, now);
  for (const auto& a : s.applications) {
    // The front mark compares addresses, which works because both pointers lead into the same
    // scene. The pid is dereferenced only for an application that is up, and the temporary string
    // lives until printf returns.
    std::printf("%s %s (%s)%s", &a == front ? "*" : " ", a.name.c_str(),
                a.bundle_id.empty() ? "no identifier" : a.bundle_id.c_str(),
                sim::app_is_up(a, now) ? (" running pid " + std::to_string(*a.pid)).c_str() : "");
    std::printf(" %s\n", a.bundle.empty() ? "(no bundle)" : store.resolve(a.bundle).c_str());
    // Windows are listed only for applications that are up, and hidden ones are skipped, so the
    // output can show fewer windows than the scene holds.
    if (!sim::app_is_up(a, now)) continue;
    for (const auto& w : a.windows) {
      if (!sim::window_is_shown(w)) continue;
      std::printf("    window %u \"%s\" %s\n", w.number, w.title.c_str(), rect_text(w.frame).c_str());
    }
  }
  std::printf("lock: registry %s, session %s, screen locked %s\n", value_text(s.lock.registry).c_str(),
              s.lock.session_present ? "present" : "absent", value_text(s.lock.session_locked).c_str());
  std::printf("permissions: accessibility %s, screen recording %s\n",
              s.permissions.accessibility ? "granted" : "denied",
              s.permissions.screen_recording ? "granted" : "denied");
  std::printf("clipboard: change count %lld, %zu item(s)\n",
              static_cast<long long>(s.pasteboard.change_count), s.pasteboard.items.size());
  return {};
}

// Sets all three lock readings together so that they agree, even if the scene had them absent or
// contradicting each other.
Result cmd_lock(sim::StateStore& store, bool locked) {
  return store.update([&](sim::Scene& s) -> Result {
    s.lock.registry = locked;
    s.lock.session_present = true;
    s.lock.session_locked = locked;
    return {};
  });
}

Result cmd_launch(sim::StateStore& store, const Args& a) {
  return store.update([&](sim::Scene& s) -> Result {
    auto app = named_app(s, a[0]);
    if (!app) return std::unexpected(app.error());
    // An entry marked running but without a pid has no process to refer to, so it is started as
    // well. One that is already running is only brought to the front.
    if (!(*app)->running || !(*app)->pid) {
      if (auto r = sim::start_app(store, **app); !r) return r;
    }
    // Reached only after a successful start, so a failed launch doesn't change which application
    // is in front.
    s.frontmost = app_key(**app);
    return {};
  });
}

Result cmd_quit(sim::StateStore& store, const Args& a) {
  return store.update([&](sim::Scene& s) -> Result {
    auto app = named_app(s, a[0]);
    if (!app) return std::unexpected(app.error());
    if (!(*app)->running) return std::unexpected((*app)->name + " is not running");
    sim::stop_app(**app);
    // The stored key may be a name or an identifier, so it is resolved with find_app and compared
    // by pointer. Quitting a background application leaves the front one alone.
    if (s.frontmost && sim::find_app(s, *s.frontmost) == *app) s.frontmost.reset();
    return {};
  });
}

// Unlike cmd_launch, this never starts anything: an application that isn't running is an error.
Result cmd_front(sim::StateStore& store, const Args& a) {
  return store.update([&](sim::Scene& s) -> Result {
    auto app = named_app(s, a[0]);
    if (!app) return std::unexpected(app.error());
    if (!(*app)->running) return std::unexpected((*app)->name + " is not running");
    s.frontmost = app_key(**app);
    return {};
  });
}

std::expected<double, std::string> number(const std::string& text) {
  try {
    std::size_t used = 0;
    const double d = std::stod(text, &used);
    // The whole text must be used: "12px" parses as 12 with 2 of 4 characters consumed and is
    // refused. The finite check is needed because std::stod accepts "inf" and "nan"; empty or
    // out-of-range text throws and ends in the same error.
    if (used == text.size() && std::isfinite(d)) return d;
  } catch (const std::exception&) {
  }
  return std::unexpected("not a number: " + text);
}

Result cmd_move(sim::StateStore& store, const Args& a) {
  // Both coordinates are parsed before the update begins, so a bad number never touches the state.
  const auto x = number(a[1]);
  const auto y = number(a[2]);
  if (!x) return std::unexpected(x.error());
  if (!y) return std::unexpected(y.error());
  return store.update([&](sim::Scene& s) -> Result {
    for (auto& app : s.applications) {
      for (auto& w : app.windows) {
        // The first match in scene order wins, and a number and a title are equally good: "12"
        // finds window 12 or a window titled 12, whichever comes first. Only the position changes,
        // not the size.
        if (std::to_string(w.number) == a[0] || w.title == a[0]) {
          w.frame.x = *x;
          w.frame.y = *y;
          return {};
        }
      }
    }
    return std::unexpected("no window \"" + a[0] + "\" in the simulated desktop");
  });
}

// The command table guarantees one or two arguments, so a[0] exists. "set" without a text, or
// "show" with an extra word, ends in the usage error.
Result cmd_clipboard(sim::StateStore& store, const Args& a) {
  if (a[0] == "set" && a.size() == 2) {
    return store.update([&](sim::Scene& s) -> Result {
      // Replaces everything on the clipboard with one item holding one entry. The bytes are copied
      // as given, without a terminating zero.
      s.pasteboard.items = {{sim::PasteboardEntry{
          "public.utf8-plain-text", std::vector<std::uint8_t>(a[1].begin(), a[1].end())}}};
      // Raised even when the text is unchanged, so a reader that compares counts sees every set as
      // a new copy.
      ++s.pasteboard.change_count;
      return {};
    });
  }
  if (a[0] != "show" || a.size() != 1) return std::unexpected(std::string("usage: clipboard set TEXT | clipboard show"));
  auto scene = store.load();
  if (!scene) return std::unexpected(scene.error());
  std::printf("change count %lld\n", static_cast<long long>((*scene)->pasteboard.change_count));
  for (std::size_t i = 0; i < (*scene)->pasteboard.items.size(); ++i) {
    for (const auto& e : (*scene)->pasteboard.items[i]) {
      // No data differs from empty data: an entry with an empty byte vector is still printed as
      // text or as 0 bytes.
      if (!e.data) {
        std::printf("item %zu %s: (no data)\n", i, e.type.c_str());
      } else if (e.type.find("text") != std::string::npos || e.type.find("html") != std::string::npos ||
                 e.type.find("markdown") != std::string::npos) {
        std::printf("item %zu %s: %s\n", i, e.type.c_str(), std::string(e.data->begin(), e.data->end()).c_str());
      } else {
        std::printf("item %zu %s: %zu bytes\n", i, e.type.c_str(), e.data->size());
      }
    }
  }
  return {};
}

Result cmd_screenshot(sim::StateStore& store, const Args& a) {
  auto loaded = store.load();
  if (!loaded) return std::unexpected(loaded.error());
  // named_app needs a mutable scene, so this works on a copy that is never saved. The application
  // and window pointers below lead into it.
  sim::Scene s = **loaded;
  auto app = named_app(s, a[0]);
  if (!app) return std::unexpected(app.error());
  const auto now = sim::unix_now_ms();
  if (!sim::app_is_up(**app, now)) return std::unexpected((*app)->name + " is not running");
  const sim::Window* w = sim::focused_window(**app);
  if (w == nullptr) return std::unexpected((*app)->name + " has no window");
  const double scale = sim::display_for(s, w->frame).scale;
  // Checked before rendering, because the size in pixels grows with the display's scale and not
  // only with the window's size in points.
  if (!sim::fits_canvas(w->frame, scale)) return std::unexpected("window " + std::to_string(w->number) + " is too large to draw");
  const sim::Canvas c = sim::render_window(**app, *w, scale, now);
  auto png = cua::encode_rgba_png(c.rgba(), c.width, c.height);
  if (!png) return std::unexpected(png.error().display());
  std::ofstream f(a[1], std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  // One check after the write also covers a failed open, since writing to an unopened stream puts
  // it in a failed state.
  if (!f) return std::unexpected("cannot write " + a[1]);
  std::printf("%s: %ux%u pixels\n", a[1].c_str(), c.width, c.height);
  return {};
}

Result cmd_fixture_marker(sim::StateStore& store, const Args& a) {
  return store.update([&](sim::Scene& s) -> Result {
    sim::Application* app = sim::find_app(s, "org.brisq.cua.fixture");
    if (app == nullptr) return std::unexpected(std::string("the scene has no synthetic fixture (org.brisq.cua.fixture)"));
    // Stops at the first window that contains the text area; later windows aren't touched.
    for (auto& w : app->windows) {
      if (sim::Node* text = sim::find_identifier(w.children, "fixture-text")) {
        text->value = a[0];
        // The old selection and style belonged to the replaced text, so both are reset along with
        // it. The style indicator is optional, and its absence isn't an error.
        text->all_selected = false;
        if (sim::Node* style = sim::find_identifier(w.children, "rich-style-indicator")) style->value = "Rich: plain";
        return {};
      }
    }
    return std::unexpected(std::string("the synthetic fixture has no text area (identifier fixture-text)"));
  });
}

Result cmd_shutdown(sim::StateStore& store, const Args&) {
  return store.update([](sim::Scene& s) -> Result {
    // Goes through all applications without checking whether they run, then clears the front one
    // because none is left to hold that place.
    for (auto& app : s.applications) sim::stop_app(app);
    s.frontmost.reset();
    return {};
  });
}

// The argument limits are inclusive, and main enforces them before calling run. Handlers may
// therefore index up to min_args - 1 without a check, so lowering a minimum here means adding
// checks there.
struct Command {
  const char* name;
  std::size_t min_args;
  std::size_t max_args;
  Result (*run)(sim::StateStore&, const Args&);
};

// Names are matched exactly by main. The lock and unlock lambdas capture nothing, which is what
// lets them convert to the plain function pointer in Command.
const Command kCommands[] = {
    {"init", 0, 1, cmd_init},
    {"show", 0, 0, cmd_show},
    {"lock", 0, 0, [](sim::StateStore& s, const Args&) { return cmd_lock(s, true); }},
    {"unlock", 0, 0, [](sim::StateStore& s, const Args&) { return cmd_lock(s, false); }},
    {"launch", 1, 1, cmd_launch},
    {"quit", 1, 1, cmd_quit},
    {"front", 1, 1, cmd_front},
    {"move", 3, 3, cmd_move},
    {"clipboard", 1, 2, cmd_clipboard},
    {"screenshot", 2, 2, cmd_screenshot},
    {"fixture-marker", 1, 1, cmd_fixture_marker},
    {"shutdown", 0, 0, cmd_shutdown},
};

}  // namespace

// Exits with 2 for a misused command line, 1 when the state folder or the command fails, and 0 on
// success.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string name = argv[1];
  const Args args(argv + 2, argv + argc);
  for (const auto& c : kCommands) {
    if (name != c.name) continue;
    if (args.size() < c.min_args || args.size() > c.max_args) {
      std::fprintf(stderr, "brisq-cua-sim: wrong number of arguments for %s\n%s", c.name, kUsage);
      return 2;
    }
    // The state folder is looked up only after the command and its argument count are accepted, so
    // usage errors are reported even when the folder is unusable.
    auto dir = sim::state_dir_from_env();
    if (!dir) {
      std::fprintf(stderr, "brisq-cua-sim: %s\n", dir.error().c_str());
      return 1;
    }
    sim::StateStore store(*dir);
    if (auto r = c.run(store, args); !r) {
      std::fprintf(stderr, "brisq-cua-sim: %s\n", r.error().c_str());
      return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "brisq-cua-sim: unknown command \"%s\"\n%s", name.c_str(), kUsage);
  return 2;
}
