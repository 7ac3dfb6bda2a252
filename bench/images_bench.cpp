// The image path on a UI-like Retina screenshot drawn by the benchmark itself:
// the model view (2880x1800 to 1280x800: decode, resize, encode, and the fused total),
// one 1280x800 BGRA stream frame to an RGBA PNG (swap and encode), and the three quality
// measures on a 1440x900 frame. Encodes of more than 2 MiB of filtered data use every core.
//
// CUA_BENCH_SCREENSHOT=path.png replaces the drawn 2880x1800 screenshot with a file, and
// CUA_BENCH_FRAME=path.bgra the drawn stream frame with 1280x800 raw BGRA bytes (for
// example the inputs of a peer measurement), so both work on the same bytes.
#include <benchmark/benchmark.h>
#include <libdeflate.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "cua/screen.h"
#include "screen/png_reader.h"
#include "screen/png_writer.h"
#include "screen/resample.h"
#include "screen/deflate_join.h"
#include "screen/zlib_codec.h"
#include "ui_screenshot.h"

namespace {

constexpr std::uint32_t kViewWidth = 1280;
constexpr std::uint32_t kViewHeight = 800;

std::vector<std::uint8_t> must_encode(const bench_ui::Canvas& cv) {
  auto png = cua::encode_rgba_png(cv.rgba, cv.width, cv.height);
  if (!png) throw std::runtime_error(png.error().display());
  return *png;
}

struct Inputs {
  cua::Frame screenshot;                  // 2880x1800 pixels of 1440x900 points
  std::vector<std::uint8_t> screenshot_rgba;
  std::vector<std::uint8_t> view_rgba;    // the screenshot resized to 1280x800
  std::vector<std::uint8_t> stream_bgra;  // a 1280x800 capture as the window server delivers it
  cua::Frame quality_frame;               // 1440x900 at one point per pixel

  Inputs() {
    if (const char* path = std::getenv("CUA_BENCH_SCREENSHOT"); path != nullptr && *path != 0) {
      std::ifstream in(path, std::ios::binary);
      screenshot.png.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
      screenshot.png = must_encode(bench_ui::render(1440, 900, 2, 1));
    }
    auto decoded = cua::decode_png(screenshot.png);
    if (!decoded) throw std::runtime_error(decoded.error());
    screenshot.width = decoded->width;
    screenshot.height = decoded->height;
    screenshot.logical_width = static_cast<float>(kViewWidth);  // the view is the point size
    screenshot.logical_height = static_cast<float>(kViewHeight);
    screenshot.scale = static_cast<float>(decoded->width) / static_cast<float>(kViewWidth);
    screenshot_rgba = std::move(decoded->pixels);
    view_rgba = cua::screen::resize_rgba(screenshot_rgba.data(), screenshot.width, screenshot.height, kViewWidth,
                                         kViewHeight);

    if (const char* path = std::getenv("CUA_BENCH_FRAME"); path != nullptr && *path != 0) {
      std::ifstream in(path, std::ios::binary);
      stream_bgra.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (stream_bgra.size() != std::size_t{kViewWidth} * kViewHeight * 4) throw std::runtime_error("frame size");
    } else {
      bench_ui::Canvas frame = bench_ui::render(1280, 800, 1, 2);
      stream_bgra = frame.rgba;
      for (std::size_t i = 0; i < stream_bgra.size(); i += 4) std::swap(stream_bgra[i], stream_bgra[i + 2]);
    }

    bench_ui::Canvas q = bench_ui::render(1440, 900, 1, 3);
    quality_frame.png = must_encode(q);
    quality_frame.width = q.width;
    quality_frame.height = q.height;
    quality_frame.logical_width = static_cast<float>(q.width);
    quality_frame.logical_height = static_cast<float>(q.height);
    quality_frame.scale = 1;
  }
};

const Inputs& inputs() {
  static const Inputs in;
  return in;
}

void BM_ModelView_Decode(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    auto image = cua::decode_png(in.screenshot.png);
    benchmark::DoNotOptimize(image);
  }
  state.counters["input_png_bytes"] = static_cast<double>(in.screenshot.png.size());
}

void BM_ModelView_Resize(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    auto small = cua::screen::resize_rgba(in.screenshot_rgba.data(), in.screenshot.width, in.screenshot.height,
                                          kViewWidth, kViewHeight);
    benchmark::DoNotOptimize(small);
  }
}

void BM_ModelView_Encode(benchmark::State& state) {
  const Inputs& in = inputs();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto png = cua::encode_rgba_png(in.view_rgba, kViewWidth, kViewHeight);
    bytes = png ? png->size() : 0;
    benchmark::DoNotOptimize(png);
  }
  state.counters["output_png_bytes"] = static_cast<double>(bytes);
}

// The product path: decode, resample and encode fused row by row.
void BM_ModelView_Total(benchmark::State& state) {
  const Inputs& in = inputs();
  std::size_t bytes = 0;
  for (auto _ : state) {
    cua::ModelView view = in.screenshot.prepare_for_model(0);
    bytes = view.png.size();
    benchmark::DoNotOptimize(view);
  }
  state.counters["output_png_bytes"] = static_cast<double>(bytes);
}

// BGRA to RGBA in one pass from the captured buffer, as the capture path packs rows.
void bgra_to_rgba(const std::vector<std::uint8_t>& bgra, std::vector<std::uint8_t>& rgba) {
  rgba.resize(bgra.size());
  for (std::size_t i = 0; i < bgra.size(); i += 4) {
    std::uint32_t px;
    std::memcpy(&px, bgra.data() + i, 4);
    px = (px & 0xFF00FF00u) | ((px >> 16) & 0xFFu) | ((px & 0xFFu) << 16);
    std::memcpy(rgba.data() + i, &px, 4);
  }
}

void BM_StreamFrame_Swap(benchmark::State& state) {
  const Inputs& in = inputs();
  std::vector<std::uint8_t> rgba;
  for (auto _ : state) {
    bgra_to_rgba(in.stream_bgra, rgba);
    benchmark::DoNotOptimize(rgba.data());
  }
}

// The frame's rows with their chosen filters: the deflate input of the encoder.
std::vector<std::uint8_t> filtered_rows(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                                        std::uint32_t height) {
  const std::size_t stride = std::size_t{width} * 4;
  std::vector<std::uint8_t> out(height * (stride + 1));
  std::vector<std::uint8_t> scratch(4 * stride);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = rgba.data() + y * stride;
    const std::span<const std::uint8_t> prev =
        y == 0 ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(row - stride, stride);
    cua::screen::filter_row_adaptive({row, stride}, prev, out.data() + y * (stride + 1), scratch.data());
  }
  return out;
}

// The two stages of the frame encode apart: filter choice, then deflate.
void BM_StreamFrame_Filter(benchmark::State& state) {
  const Inputs& in = inputs();
  std::vector<std::uint8_t> rgba;
  bgra_to_rgba(in.stream_bgra, rgba);
  for (auto _ : state) {
    auto rows = filtered_rows(rgba, kViewWidth, kViewHeight);
    benchmark::DoNotOptimize(rows.data());
  }
}

// The frame's filtered rows, as the encoder hands them to deflate.
const std::vector<std::uint8_t>& stream_rows() {
  static const std::vector<std::uint8_t> rows = [] {
    std::vector<std::uint8_t> rgba;
    bgra_to_rgba(inputs().stream_bgra, rgba);
    return filtered_rows(rgba, kViewWidth, kViewHeight);
  }();
  return rows;
}

using Deflate = std::expected<void, std::string> (*)(std::span<const std::uint8_t>, std::vector<std::uint8_t>&);

void deflate_rows(benchmark::State& state, Deflate deflate) {
  std::vector<std::uint8_t> z;
  for (auto _ : state) {
    z.clear();
    if (!deflate(stream_rows(), z)) state.SkipWithError("deflate failed");
    benchmark::DoNotOptimize(z.data());
  }
  state.counters["zlib_bytes"] = static_cast<double>(z.size());
}

// In strips on every core, and the same data on one thread for comparison.
void BM_StreamFrame_Deflate(benchmark::State& state) { deflate_rows(state, cua::screen::append_zlib_fast); }
void BM_StreamFrame_DeflateOneThread(benchmark::State& state) { deflate_rows(state, cua::screen::append_zlib_single); }

// The price of joining strips: finding the final block of one compressed 1 MiB strip.
void BM_StreamFrame_StripWalk(benchmark::State& state) {
  const auto& rows = stream_rows();
  libdeflate_compressor* c = libdeflate_alloc_compressor(1);
  std::vector<std::uint8_t> strip(libdeflate_deflate_compress_bound(c, cua::screen::kStripBytes));
  strip.resize(libdeflate_deflate_compress(c, rows.data(), cua::screen::kStripBytes, strip.data(), strip.size()));
  libdeflate_free_compressor(c);
  for (auto _ : state) {
    auto found = cua::screen::find_final_block(strip);
    benchmark::DoNotOptimize(found);
  }
  state.counters["strip_bytes"] = static_cast<double>(strip.size());
}

void BM_StreamFrame_Total(benchmark::State& state) {
  const Inputs& in = inputs();
  std::size_t bytes = 0;
  std::vector<std::uint8_t> rgba;
  for (auto _ : state) {
    bgra_to_rgba(in.stream_bgra, rgba);
    auto png = cua::encode_rgba_png(rgba, kViewWidth, kViewHeight);
    cua::Frame frame{std::move(*png), kViewWidth, kViewHeight, kViewWidth, kViewHeight, 1.0f, nullptr};
    bytes = frame.png.size();
    benchmark::DoNotOptimize(frame);
  }
  state.counters["output_png_bytes"] = static_cast<double>(bytes);
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Quality_DetailScore(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) benchmark::DoNotOptimize(in.quality_frame.visual_detail_score());
}

void BM_Quality_Degraded(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) benchmark::DoNotOptimize(in.quality_frame.has_degraded_capture_content());
}

void BM_Quality_UniformRegion(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) benchmark::DoNotOptimize(in.quality_frame.has_large_uniform_content_region());
}

}  // namespace

BENCHMARK(BM_ModelView_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModelView_Resize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModelView_Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModelView_Total)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamFrame_Swap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamFrame_Filter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamFrame_Deflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamFrame_DeflateOneThread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamFrame_DeflateOneThread)->Unit(benchmark::kMillisecond)->Threads(2)->UseRealTime();
BENCHMARK(BM_StreamFrame_StripWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamFrame_Total)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Quality_DetailScore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Quality_Degraded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Quality_UniformRegion)->Unit(benchmark::kMillisecond);
