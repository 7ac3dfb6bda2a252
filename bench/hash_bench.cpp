// Throughput of the content fingerprints (SipHash-1-3), proofs and clipboard
// fingerprints (BLAKE3) and the data-URL encoding (base64).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cua/encoding.h"
#include "cua/hashes.h"

namespace {

// Each benchmark prepares its data before the timed loop, then runs one hash or codec call per
// iteration. The processed byte count turns the times into throughput, and DoNotOptimize keeps the
// compiler from dropping unused results.
constexpr std::size_t kMB = 1000 * 1000;
constexpr std::size_t kMiB = 1024 * 1024;

// Fills n bytes from a xorshift generator with a fixed seed, so every run hashes the same bytes.
// The seed must not be zero, because xorshift would then yield only zeros.
std::vector<std::uint8_t> input(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = 2463534242U;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

void BM_SipHash13_1MB(benchmark::State& state) {
  const auto data = input(kMB);
  for (auto _ : state) benchmark::DoNotOptimize(cua::siphash13(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_SipHash13_1MB);

void BM_Blake3_64MiB(benchmark::State& state) {
  const auto data = input(64 * kMiB);
  for (auto _ : state) benchmark::DoNotOptimize(cua::blake3(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Blake3_64MiB)->Unit(benchmark::kMillisecond);

void BM_Blake3Keyed_1MB(benchmark::State& state) {
  const auto data = input(kMB);
  std::array<std::uint8_t, 32> key{};
  for (auto _ : state) benchmark::DoNotOptimize(cua::blake3_keyed(key, data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Blake3Keyed_1MB);

void BM_Base64Encode_1MB(benchmark::State& state) {
  const auto data = input(kMB);
  for (auto _ : state) {
    // Built anew in each iteration because the encoder appends; the prefix and the string's growth
    // are therefore timed too.
    std::string url = "data:image/png;base64,";
    cua::base64_encode_append(url, data);
    benchmark::DoNotOptimize(url.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Base64Encode_1MB);

void BM_Base64Decode_1MB(benchmark::State& state) {
  const std::string text = cua::base64_encode(input(kMB));
  for (auto _ : state) benchmark::DoNotOptimize(cua::base64_decode(text));
  // Counts decoded bytes, not the longer base64 text: 1,000,000 bytes become about 1.33 million
  // characters, so the rate compares directly with the encoder's.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMB));
}
BENCHMARK(BM_Base64Decode_1MB);

}  // namespace
