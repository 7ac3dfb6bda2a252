// Stands at /usr/bin/open: launches or reopens an application of the simulated
// desktop. -g leaves the frontmost application alone; -b names a bundle identifier.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "scene.h"
#include "state.h"
#include "tool_faults.h"

namespace {

struct Args {
  bool background = false;
  std::string bundle_id;
  std::string path;
};

// Repeating "-b" keeps the last identifier, whereas a second path is refused.
std::optional<Args> parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-g") {
      a.background = true;
    } else if (arg == "-b" && i + 1 < argc) {
      a.bundle_id = argv[++i];
    } else if (!arg.starts_with("-") && a.path.empty()) {
      a.path = arg;
    } else {
      return std::nullopt;
    }
  }
  // The two tests are equal when both or neither were given, so exactly one of identifier and path
  // gets through.
  if (a.bundle_id.empty() == a.path.empty()) return std::nullopt;
  return a;
}

// Falls back to the path as given when it can't be resolved, so the comparison in target still has
// a text to work with.
std::string canonical(const std::string& p) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  return ec ? p : c.string();
}

// An identifier must match exactly, including case; a path matches through links. The pointer
// leads into the scene and is used only inside the update callback.
sim::Application* target(sim::Scene& s, const sim::StateStore& store, const Args& a) {
  for (auto& app : s.applications) {
    if (!a.bundle_id.empty() ? app.bundle_id == a.bundle_id
                             : !app.bundle.empty() && canonical(store.resolve(app.bundle)) == canonical(a.path)) {
      return &app;
    }
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = parse(argc, argv);
  if (!args) {
    std::fprintf(stderr, "usage: open [-g] (-b BUNDLE_ID | PATH)\n");
    return 1;
  }
  auto opened = sim::open_tool_state("open");
  if (!opened) return opened.error();
  sim::StateStore& store = **opened;
  // Checked before the update, so a path missing on disk gets its own message, apart from one that
  // exists but belongs to no application of the scene.
  if (!args->path.empty() && !std::filesystem::exists(args->path)) {
    std::fprintf(stderr, "The file %s does not exist.\n", args->path.c_str());
    return 1;
  }
  // Carries the message for an unknown application out of the callback, which itself returns
  // success in that case without changing the scene.
  std::string problem;
  auto r = store.update([&](sim::Scene& s) -> std::expected<void, std::string> {
    sim::Application* app = target(s, store, *args);
    if (app == nullptr) {
      problem = args->bundle_id.empty()
                    ? "The application at " + args->path + " is not part of the simulated desktop."
                    : "Unable to find application with bundle identifier " + args->bundle_id + ".";
      return {};
    }
    // Being marked running isn't enough: without a pid the application is started like a stopped
    // one.
    if (!app->running || !app->pid) {
      if (auto started = sim::start_app(store, *app); !started) return started;
    } else {
      for (auto& w : app->windows) w.hidden_until_reopen = false;  // a reopen shows the windows
    }
    // Applies to both a fresh launch and a reopen. The identifier is preferred, with the name as
    // fallback for applications without one.
    if (!args->background) s.frontmost = app->bundle_id.empty() ? app->name : app->bundle_id;
    return {};
  });
  // A failed start or store error takes the same way out as an unknown application: one message
  // and exit status 1.
  if (!r) problem = r.error();
  if (!problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    return 1;
  }
  return 0;
}
