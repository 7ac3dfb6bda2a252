// The real desktop on a private X11 session (Xvfb 1280x800, openbox, mousepad):
// the semantic snapshot of mousepad beside two peers walking the same tree
// (libatspi in C, pyatspi), a whole observe through client and service, and the
// capture stream's frame rate and CPU cost.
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

struct Desktop {
  testlib::DesktopSession session{{{{"mousepad"}}, 1280, 800}};
  std::shared_ptr<p::Backend> backend;
  std::int32_t pid = 0;

  Desktop() {
    testlib::eventually(
        [&] {
          auto made = linux_desktop::make_backend({session.display(), session.session_bus(), std::nullopt});
          if (made) backend = *made;
          return made.has_value();
        },
        60s);
    pid = session.app_pid(0);
    testlib::eventually(
        [&] {
          const auto app = backend->accessibility().create_application(pid);
          return app && backend->accessibility().copy_attribute_value(*app, "AXFocusedWindow").error == 0;
        },
        60s);
  }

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

void BM_CapturePidMousepad(benchmark::State& state) {
  auto& d = desktop();
  p::ScopedBackend installed(d.backend);
  std::size_t nodes = 0;
  for (auto _ : state) {
    auto captured = cua::semantic::SemanticState::capture_pid(d.pid);
    if (!captured) {
      state.SkipWithError(captured.error().c_str());
      return;
    }
    nodes = captured->nodes.size();
  }
  // The walk reads every shown element; the rendered ones are counted.
  state.counters["rendered_nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_CapturePidMousepad)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(3)->ReportAggregatesOnly();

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

void BM_LibatspiWalkMousepad(benchmark::State& state) {
  peer_walk(state, testlib::bin("atspi-walk"), {std::to_string(desktop().pid)});
}
BENCHMARK(BM_LibatspiWalkMousepad)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly();

void BM_PyatspiWalkMousepad(benchmark::State& state) {
  peer_walk(state, "/usr/bin/python3",
            {std::string(CUA_SOURCE_DIR) + "/bench/peers/pyatspi_walk.py", std::to_string(desktop().pid)});
}
BENCHMARK(BM_PyatspiWalkMousepad)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly();

// The whole observe: client, service start, handshake, pipeline, image; warm.
void BM_ObserveMousepadThroughClient(benchmark::State& state) {
  auto& d = desktop();
  const auto home = d.session.home();
  auto options = d.options();
  options.env = std::map<std::string, std::string>{{"HOME", home}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
  testlib::run(testlib::bin("brisq-cua-desktop"),
               {"use", "x11", "--display", d.session.display(), "--session-bus", d.session.session_bus()}, options);
  const auto client = testlib::bin("brisq-cua-client");
  testlib::run(client, {"observe", "org.xfce.mousepad"}, options);  // warm
  for (auto _ : state) {
    const auto r = testlib::run(client, {"observe", "org.xfce.mousepad"}, options);
    if (r.exit_code != 0) {
      state.SkipWithError(r.err.c_str());
      return;
    }
  }
}
BENCHMARK(BM_ObserveMousepadThroughClient)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3)->ReportAggregatesOnly();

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
