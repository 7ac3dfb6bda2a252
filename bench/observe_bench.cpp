// One observation in process on the default simulated desktop: a cold one (a
// new session, so a new capture stream) and a warm one (the same session
// again), each with the pipeline's marks as counters.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "cua/local_session.h"
#include "sim_desktop/sim_desktop.h"

namespace {

// Times a full observation of one application on a simulated desktop kept in a temporary folder.
// Each benchmark first calls desktop(), which creates the folder and installs the simulated
// backend once per process, and then works through a LocalAppSession. observe() runs one
// observation and adds the session's stage timings to a Marks, which is reported after the loop.
// The cold case builds a session per iteration; the warm case keeps one.
constexpr std::uint32_t kMaxImageLong = 1280;
constexpr const char* kApp = "com.apple.TextEdit";

// A private desktop for the whole program; its applications end once the
// folder is gone.
class PrivateDesktop {
 public:
  PrivateDesktop() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brisq-cua-bench-XXXXXX").string();
    // mkdtemp writes the generated name over the X characters in place, so the pattern must be a
    // mutable string and holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder_ = pattern;
    ::setenv("BRISQ_CUA_SIM_DIR", (folder_ / "desk").c_str(), 1);
    if (!sim::install_backend()) std::abort();
  }
  ~PrivateDesktop() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

 private:
  std::filesystem::path folder_;
};

PrivateDesktop& desktop() {
  static PrivateDesktop d;
  return d;
}

struct Marks {
  double running = 0, semantic = 0, capture = 0, model_view = 0, render = 0;
  void add(const cua::ObservationTiming& t) {
    running += static_cast<double>(t.running_ms);
    semantic += static_cast<double>(t.semantic_ms);
    capture += static_cast<double>(t.capture_ms);
    model_view += static_cast<double>(t.model_view_ms);
    render += static_cast<double>(t.render_ms);
  }
  void report(benchmark::State& state) const {
    // The sums are divided by the iteration count when reported: capture times of 12, 14, 10, 13
    // and 11 ms add up to 60 and show as 12 over five iterations.
    const auto avg = benchmark::Counter::kAvgIterations;
    state.counters["running_ms"] = benchmark::Counter(running, avg);
    state.counters["semantic_ms"] = benchmark::Counter(semantic, avg);
    state.counters["capture_ms"] = benchmark::Counter(capture, avg);
    state.counters["model_view_ms"] = benchmark::Counter(model_view, avg);
    state.counters["render_ms"] = benchmark::Counter(render, avg);
  }
};

void observe(benchmark::State& state, cua::LocalAppSession& session, const cua::AppInfo& app, Marks& marks) {
  auto obs = session.get_app_state(app, false);
  if (!obs) {
    state.SkipWithError(obs.error().display().c_str());
    return;
  }
  benchmark::DoNotOptimize(obs->revision);
  if (const auto t = session.last_timing()) marks.add(*t);
}

void BM_ObserveCold(benchmark::State& state) {
  desktop();
  Marks marks;
  for (auto _ : state) {
    // Made inside the loop, so building, resolving and tearing down the session are part of the
    // measured time.
    cua::LocalAppSession session(kMaxImageLong);
    const auto app = session.resolve(kApp);
    if (!app) {
      state.SkipWithError(app.error().display().c_str());
      break;
    }
    observe(state, session, *app, marks);
  }
  marks.report(state);
}
BENCHMARK(BM_ObserveCold)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(4)->ReportAggregatesOnly(true);

void BM_ObserveWarm(benchmark::State& state) {
  desktop();
  cua::LocalAppSession session(kMaxImageLong);
  const auto app = session.resolve(kApp);
  // This untimed observation does the first-time work before the loop; Marks is created after it,
  // so its timings stay out of the averages.
  if (!app || !session.get_app_state(*app, false)) {
    state.SkipWithError("the first observation failed");
    return;
  }
  Marks marks;
  for (auto _ : state) observe(state, session, *app, marks);
  marks.report(state);
}
BENCHMARK(BM_ObserveWarm)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(4)->ReportAggregatesOnly(true);

}  // namespace
