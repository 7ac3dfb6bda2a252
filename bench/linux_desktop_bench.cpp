// The real desktop on a private X11 session (Xvfb 1280x800, openbox) with GTK 3,
// GTK 4, Qt 5 and Qt 6 applications: each one's semantic snapshot beside two
// peers walking the same tree (libatspi in C, pyatspi) and a whole observe
// through client and service; and the capture stream's frame rate and CPU cost.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "cua/platform/backend.h"
#include "cua/semantic.h"
#include "desktop_session.h"
#include "linux_desktop/linux_desktop.h"
#include "process.h"

namespace {

namespace p = cua::platform;
using namespace std::chrono_literals;

// The applications measured side by side: GTK 3 (mousepad; the fixture with a
// list view of 300 rows), GTK 4 (gnome-text-editor) and Qt 5 and Qt 6.
struct Measured {
  const char* id;  // as the client names it
  std::vector<std::string> argv;
};

const std::vector<Measured>& measured() {
  static const std::vector<Measured> apps{
      {"org.xfce.mousepad", {"mousepad"}},
      {"org.gnome.TextEditor", {"gnome-text-editor"}},
      {"org.brisq.cua.fixture", {testlib::bin("brisq-cua-gtk-fixture"), "BENCH_LIST", "--rows", "300"}},
      {"featherpad", {"featherpad"}},
      {"qt6ct", {"qt6ct"}},
  };
  return apps;
}

std::vector<std::vector<std::string>> command_lines() {
  std::vector<std::vector<std::string>> out;
  for (const auto& app : measured()) out.push_back(app.argv);
  return out;
}

struct Desktop {
  testlib::DesktopSession session{{command_lines(), 1280, 800}};
  std::shared_ptr<p::Backend> backend;

  Desktop() {
    testlib::eventually(
        [&] {
          auto made = linux_desktop::make_backend({session.display(), session.session_bus(), std::nullopt});
          if (made) backend = *made;
          return made.has_value();
        },
        60s);
    p::ScopedBackend installed(backend);
    for (std::size_t i = 0; i < measured().size(); ++i) {
      testlib::eventually([&] { return cua::semantic::SemanticState::capture_pid(pid(i)).has_value(); }, 60s);
    }
  }

  [[nodiscard]] std::int32_t pid(std::size_t app) const { return session.app_pid(app); }

  testlib::RunOptions options() const {
    testlib::RunOptions o;
    o.env = session.environment();
    o.timeout = 120s;
    return o;
  }
};

// One private session for the whole run, stopped (by pid) at exit.
Desktop& desktop() {
  static Desktop d;
  return d;
}

struct Walk {
  double ms = 0;
  double nodes = 0;
};

std::optional<Walk> walk_of(const testlib::RunResult& r) {
  std::smatch m;
  if (r.exit_code != 0 || !std::regex_search(r.out, m, std::regex(R"(walk_ms=([0-9.]+) nodes=([0-9]+))"))) {
    return std::nullopt;
  }
  return Walk{std::stod(m[1]), std::stod(m[2])};
}

// Our snapshot of the application's front window, warm (the tree read again each time).
void BM_Snapshot(benchmark::State& state, std::size_t app) {
  auto& d = desktop();
  p::ScopedBackend installed(d.backend);
  std::size_t nodes = 0;
  for (auto _ : state) {
    auto captured = cua::semantic::SemanticState::capture_pid(d.pid(app));
    if (!captured) {
      state.SkipWithError(captured.error().message.c_str());
      return;
    }
    nodes = captured->nodes.size();
  }
  // The walk reads every shown element; the rendered ones are counted.
  state.counters["rendered_nodes"] = static_cast<double>(nodes);
}

// A peer's own measurement of its walk, without its process start.
void peer_walk(benchmark::State& state, const std::string& program, const std::vector<std::string>& args) {
  auto& d = desktop();
  double nodes = 0;
  for (auto _ : state) {
    const auto walk = walk_of(testlib::run(program, args, d.options()));
    if (!walk) {
      state.SkipWithError(("peer failed: " + program).c_str());
      return;
    }
    state.SetIterationTime(walk->ms / 1000.0);
    nodes = walk->nodes;
  }
  state.counters["nodes_walked"] = nodes;
}

void BM_LibatspiWalk(benchmark::State& state, std::size_t app) {
  peer_walk(state, testlib::bin("atspi-walk"), {std::to_string(desktop().pid(app))});
}

void BM_PyatspiWalk(benchmark::State& state, std::size_t app) {
  peer_walk(state, "/usr/bin/python3",
            {std::string(CUA_SOURCE_DIR) + "/bench/peers/pyatspi_walk.py", std::to_string(desktop().pid(app))});
}

// The whole observe, warm: client, service, handshake, pipeline, image.
void BM_ObserveThroughClient(benchmark::State& state, std::size_t app) {
  auto& d = desktop();
  const auto options = d.session.user_options(120s);
  (void)d.session.choose_x11(options);
  const auto client = testlib::bin("brisq-cua-client");
  const std::string id = measured()[app].id;
  testlib::run(client, {"observe", id}, options);  // warm
  for (auto _ : state) {
    const auto r = testlib::run(client, {"observe", id}, options);
    if (r.exit_code != 0) {
      state.SkipWithError(r.err.c_str());
      return;
    }
  }
}

// Each measure of each application: the median (and spread) of 20 single runs.
[[maybe_unused]] const bool registered = [] {
  using Measure = void (*)(benchmark::State&, std::size_t);
  const std::pair<const char*, Measure> measures[] = {{"Snapshot", BM_Snapshot},
                                                      {"LibatspiWalk", BM_LibatspiWalk},
                                                      {"PyatspiWalk", BM_PyatspiWalk},
                                                      {"ObserveThroughClient", BM_ObserveThroughClient}};
  for (std::size_t app = 0; app < measured().size(); ++app) {
    for (const auto& [name, measure] : measures) {
      auto* b = benchmark::RegisterBenchmark((std::string(name) + "/" + measured()[app].id).c_str(), measure, app);
      b->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly();
      if (measure == BM_LibatspiWalk || measure == BM_PyatspiWalk) b->UseManualTime();
      if (measure == BM_ObserveThroughClient) b->UseRealTime();
    }
  }
  return true;
}();

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The stream at 30 fps over the whole 1280x800 display for three seconds.
void BM_Stream30FpsAt1280x800(benchmark::State& state) {
  auto& d = desktop();
  const auto content = d.backend->screen_capture().shareable_content(5s);
  if (!content || content->displays.empty()) {
    state.SkipWithError("no display");
    return;
  }
  p::StreamConfiguration config;
  config.source_rect = content->displays[0].frame;
  config.width = 1280;
  config.height = 800;
  config.minimum_frame_interval = 33333us;
  double fps = 0, cpu_percent = 0;
  for (auto _ : state) {
    std::atomic<int> frames{0};
    // No application's window covers the whole display: the display itself is streamed.
    auto stream = d.backend->screen_capture().create_stream({content->displays[0].display_id, {}}, config);
    (void)stream->add_screen_output({[&](std::shared_ptr<const p::PixelBuffer>) { ++frames; }, nullptr});
    const double cpu_before = cpu_seconds();
    const auto started = std::chrono::steady_clock::now();
    if (!stream->start(5s)) {
      state.SkipWithError("stream did not start");
      return;
    }
    std::this_thread::sleep_for(3s);
    stream->stop();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    fps = frames / wall;
    cpu_percent = 100.0 * (cpu_seconds() - cpu_before) / wall;
  }
  state.counters["fps"] = fps;
  state.counters["cpu_percent_of_a_core"] = cpu_percent;
}
BENCHMARK(BM_Stream30FpsAt1280x800)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

}  // namespace
