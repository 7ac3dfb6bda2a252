// One semantic observation of a 320-element window served by the simulated
// desktop: the capture (every accessibility read) plus the rendering, as the
// whole tree and as a diff against the previous observation.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cua/platform/backend.h"
#include "cua/semantic.h"
#include "sim_desktop/sim_desktop.h"

namespace {

namespace fs = std::filesystem;
namespace sem = cua::semantic;

// Times capturing and rendering the semantic tree of one generated window. scene() describes the
// window as JSON; Desk hands it to the simulator program, connects a backend to the resulting
// desktop and looks up the application's pid. Both benchmarks go through observe(), which checks
// that the desk is ready, then captures and renders in each iteration. The desk is a
// function-local static, so both share one simulator.
constexpr int kGroups = 11;
constexpr int kButtonsPerGroup = 28;
constexpr double kElements = 1 + kGroups + kGroups * kButtonsPerGroup;  // 320 with the window

nlohmann::json scene() {
  nlohmann::json groups = nlohmann::json::array();
  for (int g = 0; g < kGroups; ++g) {
    nlohmann::json buttons = nlohmann::json::array();
    for (int b = 0; b < kButtonsPerGroup; ++b) {
      // Buttons stay inside their group: the last one starts at 10 + 20 * 27 = 550 and ends at 568
      // of 600, and its bottom edge, 30 * g + 30, meets the group's.
      buttons.push_back({{"role", "AXButton"},
                         {"title", "Button " + std::to_string(g) + "." + std::to_string(b)},
                         {"actions", {"AXPress"}},
                         {"frame", {10 + 20 * b, 10 + 30 * g, 18, 20}}});
    }
    groups.push_back({{"role", "AXGroup"}, {"frame", {0, 30 * g, 600, 30}}, {"children", buttons}});
  }
  // nlohmann reads a braced list of string-keyed pairs as an object and other lists as arrays, so
  // the extra braces make one-element arrays of the display, application and window.
  return {{"displays", {{{"id", 1}, {"frame", {0, 0, 1600, 1000}}, {"scale", 1.0}}}},
          {"frontmost", "org.bench.wide"},
          {"applications",
           {{{"bundle_id", "org.bench.wide"},
             {"name", "Wide"},
             {"bundle", "Applications/Wide.app"},
             {"running", true},
             {"windows", {{{"number", 1}, {"title", "Wide"}, {"frame", {0, 30, 1000, 400}}, {"children", groups}}}}}}}};
}

// A private desktop for the whole run, shut down at exit.
class Desk {
 public:
  Desk() {
    char pattern[] = "/tmp/semantic-bench-XXXXXX";
    root_ = ::mkdtemp(pattern);
    const std::string scene_file = root_ + "/scene.json";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the simulator reads it.
    std::ofstream(scene_file) << scene().dump();
    sim_ = (fs::read_symlink("/proc/self/exe").parent_path() / "brisq-cua-sim").string();
    ::setenv("BRISQ_CUA_SIM_DIR", (root_ + "/desk").c_str(), 1);
    // The child process inherits the directory variable, so that has to be set before this call.
    ok_ = std::system(("'" + sim_ + "' init '" + scene_file + "' >/dev/null").c_str()) == 0;
    backend_ = sim::make_backend(root_ + "/desk");
    scoped_ = std::make_unique<cua::platform::ScopedBackend>(backend_);
    const auto apps = backend_->workspace().running_applications_with_bundle_identifier("org.bench.wide");
    pid_ = apps.empty() ? 0 : apps.front().pid;
  }
  ~Desk() {
    // The backend is uninstalled before the simulator stops, and the folder goes last because the
    // desktop lives in it.
    scoped_.reset();
    std::system(("'" + sim_ + "' shutdown >/dev/null").c_str());
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  [[nodiscard]] bool ready() const { return ok_ && pid_ > 0; }
  [[nodiscard]] std::int32_t pid() const { return pid_; }

 private:
  std::string root_;
  std::string sim_;
  bool ok_ = false;
  std::shared_ptr<cua::platform::Backend> backend_;
  std::unique_ptr<cua::platform::ScopedBackend> scoped_;
  std::int32_t pid_ = 0;
};

Desk& desk() {
  static Desk d;
  return d;
}

void observe(benchmark::State& state, bool full) {
  if (!desk().ready()) {
    state.SkipWithError("the simulated desktop did not start");
    return;
  }
  // Lives across the iterations, so a diff is taken against the previous one; a tracker made
  // inside the loop would have nothing to compare with.
  sem::SemanticTracker tracker;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto snapshot = sem::SemanticState::capture_pid(desk().pid());
    if (!snapshot) {
      state.SkipWithError(snapshot.error().message.c_str());
      return;
    }
    const std::string text = tracker.observe_region(*snapshot, full);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  // The size is that of the last iteration. The element counter below comes out as seconds per
  // element: 100 iterations in 0.8 s read 32,000 elements, so 25 microseconds each.
  state.counters["text_bytes"] = static_cast<double>(bytes);
  // Time per element read: the inverse of the element rate.
  state.counters["per_element"] = benchmark::Counter(kElements * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_CaptureAndObserve_Full(benchmark::State& state) { observe(state, true); }
void BM_CaptureAndObserve_Diff(benchmark::State& state) { observe(state, false); }

BENCHMARK(BM_CaptureAndObserve_Full)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CaptureAndObserve_Diff)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
