// Writing and reading an observation whose png holds 1,000,000 bytes (about
// 4.9 MB of JSON), next to a plain copy of the same text.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "cua/encoding.h"
#include "cua/session.h"

namespace {

// Measures how fast an observation is turned into JSON and back, with a memcpy of the same text as
// the yardstick. One sample observation and its JSON are built on first use and then shared,
// read-only, by the benchmarks. Throughput is counted against the length of that JSON in each
// case, so the byte rates can be compared directly.
cua::AppObservation make_observation() {
  cua::AppObservation obs;
  obs.app.id = "org.example.observer";
  obs.app.display_name = "Observer Demo";
  obs.app.path = "/Applications/Observer Demo.app";
  obs.app.is_running = true;
  obs.app.pid = 41523;
  obs.app.allow_persistent_approval = true;
  // A fixed seed gives the same bytes, and so the same text length, on every run.
  std::mt19937 rng(3);
  // Quotes, backslashes, tabs, newlines and multi-byte UTF-8 in each line make the JSON code
  // handle escapes and non-ASCII text, not only plain runs.
  for (int line = 0; line < 200; ++line) {
    obs.text += std::to_string(line) + " button label \"quoted\" \\ tab\t caf\xc3\xa9 \xe2\x80\x93 \xe2\x9c\x93\n";
  }
  obs.controls_scope = "observed_window";
  obs.observation_token = "0b5f8f3c-4d4e-4e0b-9a3a-6f1e2d3c4b5a";
  obs.png.resize(1'000'000);
  for (auto& b : obs.png) b = static_cast<std::uint8_t>(rng());  // compressed bytes look random
  // The image is held twice, raw and as base64: 1,000,000 bytes make 333,334 groups of three, the
  // last one padded, so 1,333,336 characters follow the prefix.
  obs.screenshot_data_url = "data:image/png;base64," + cua::base64_encode(obs.png);
  obs.width = 1280;
  obs.height = 800;
  obs.revision = 123;
  return obs;
}

const cua::AppObservation& observation() {
  static const cua::AppObservation obs = make_observation();
  return obs;
}

const std::string& observation_text() {
  static const std::string text = cua::to_json(observation());
  return text;
}

void BM_ObservationWrite(benchmark::State& state) {
  const auto& obs = observation();
  for (auto _ : state) {
    std::string text = cua::to_json(obs);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * observation_text().size()));
}

void BM_ObservationRead(benchmark::State& state) {
  const auto& text = observation_text();
  for (auto _ : state) {
    auto obs = cua::decode_app_observation(text);
    if (!obs) state.SkipWithError(obs.error().c_str());
    benchmark::DoNotOptimize(obs->png.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_MemcpyBaseline(benchmark::State& state) {
  const auto& text = observation_text();
  // Allocated before the loop, so the iterations time the copy alone.
  std::string copy(text.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), text.data(), text.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_ObservationWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ObservationRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
