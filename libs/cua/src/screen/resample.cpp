/*
 * Resizes RGBA images by turning each axis into a table of weighted source samples, then applying
 * the tables row by row. The constructor builds both tables once; run then pulls the source rows
 * an output row needs, blends them vertically into one float row, and blends that horizontally
 * into bytes. Source rows are borrowed pointers, so whoever supplies them must keep them alive
 * while they are in use. resize_rgba drives the same path from an image already in memory.
 */
#include "screen/resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cua::screen {
namespace {

// Peaks at 1 for distance 0 and reaches exactly 0 at distance 1, so samples on the rim of the
// support get no weight.
float triangle_kernel(float x) {
  const float a = std::fabs(x);
  return a < 1.0f ? 1.0f - a : 0.0f;
}

// acc[i] = sum over k of rows[k][i] * weights[k], summed in tap order, for i < n.
void vertical_pass(const std::uint8_t* const* rows, const float* weights, std::uint32_t count, std::size_t n,
                   float* acc) {
  // Shared by both loops: the vector loop takes blocks of 16 and the scalar loop finishes the
  // rest. A row of 5 pixels has 20 bytes, so 16 go through vectors and 4 through the scalar loop.
  std::size_t i = 0;
#if defined(__SSE2__)
  // Interleaving with zero widens unsigned bytes to 16 and then 32 bits without sign extension, so
  // 200 stays 200.
  const __m128i zero = _mm_setzero_si128();
  // 16 bytes of a row as four vectors of 4 floats.
  auto widen = [&](const std::uint8_t* p, __m128* v) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i lo = _mm_unpacklo_epi8(x, zero);
    const __m128i hi = _mm_unpackhi_epi8(x, zero);
    v[0] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero));
    v[1] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero));
    v[2] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero));
    v[3] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero));
  };
  for (; i + 16 <= n; i += 16) {
    __m128 s[4];
    __m128 v[4];
    // The first tap starts the sum instead of adding to zero, so count must be at least 1;
    // triangle_taps ensures that.
    widen(rows[0] + i, v);
    const __m128 w0 = _mm_set1_ps(weights[0]);
    for (int q = 0; q < 4; ++q) s[q] = _mm_mul_ps(v[q], w0);
    // Taps are added in the same order as in the scalar loop, because float sums depend on order.
    for (std::uint32_t k = 1; k < count; ++k) {
      widen(rows[k] + i, v);
      const __m128 w = _mm_set1_ps(weights[k]);
      for (int q = 0; q < 4; ++q) s[q] = _mm_add_ps(s[q], _mm_mul_ps(v[q], w));
    }
    for (int q = 0; q < 4; ++q) _mm_storeu_ps(acc + i + 4 * static_cast<std::size_t>(q), s[q]);
  }
#endif
  for (; i < n; ++i) {
    float s = static_cast<float>(rows[0][i]) * weights[0];
    for (std::uint32_t k = 1; k < count; ++k) s += static_cast<float>(rows[k][i]) * weights[k];
    acc[i] = s;
  }
}

// out pixel x = the weighted sum of acc pixels over x's taps, clamped and rounded.
void horizontal_pass(const float* acc, const AxisTaps& taps, std::uint32_t width, std::uint8_t* out) {
#if defined(__SSE2__)
  const __m128 lo = _mm_setzero_ps();
  const __m128 hi = _mm_set1_ps(255.0f);
  const __m128 half = _mm_set1_ps(0.5f);
  for (std::uint32_t x = 0; x < width; ++x) {
    const float* w = taps.weights.data() + taps.offset[x];
    const float* p = acc + std::size_t{taps.first[x]} * 4;
    // One load covers the four channels of a pixel, so each tap weighs R, G, B and A together.
    __m128 t = _mm_mul_ps(_mm_loadu_ps(p), _mm_set1_ps(w[0]));
    for (std::uint32_t k = 1, n = taps.count[x]; k < n; ++k) {
      t = _mm_add_ps(t, _mm_mul_ps(_mm_loadu_ps(p + 4 * std::size_t{k}), _mm_set1_ps(w[k])));
    }
    // Clamp, then round half away from zero (the values are not negative by now).
    const __m128i r = _mm_cvttps_epi32(_mm_add_ps(_mm_min_ps(_mm_max_ps(t, lo), hi), half));
    // The lanes already lie in 0..255, so the saturating packs only narrow them. The pixel ends up
    // in the low four bytes, in channel order.
    const __m128i packed = _mm_packus_epi16(_mm_packs_epi32(r, r), _mm_setzero_si128());
    const std::uint32_t v = static_cast<std::uint32_t>(_mm_cvtsi128_si32(packed));
    std::memcpy(out + std::size_t{x} * 4, &v, 4);
  }
#else
  for (std::uint32_t x = 0; x < width; ++x) {
    const float* w = taps.weights.data() + taps.offset[x];
    const float* p = acc + std::size_t{taps.first[x]} * 4;
    for (int c = 0; c < 4; ++c) {
      float t = p[c] * w[0];
      for (std::uint32_t k = 1, n = taps.count[x]; k < n; ++k) t += p[4 * std::size_t{k} + c] * w[k];
      // Clamping must precede the cast, since converting an out-of-range float to a byte is
      // undefined.
      out[std::size_t{x} * 4 + c] = static_cast<std::uint8_t>(std::round(std::clamp(t, 0.0f, 255.0f)));
    }
  }
#endif
}

}  // namespace

// Example for 4 to 2: output 0 has centre 1 and support 2, so it spans sources 0 to 2. Their raw
// weights 0.75, 0.75 and 0.25 sum to 1.75 and become 3/7, 3/7 and 1/7.
AxisTaps triangle_taps(std::uint32_t source_length, std::uint32_t target_length) {
  AxisTaps taps;
  taps.first.resize(target_length);
  taps.count.resize(target_length);
  taps.offset.resize(target_length);
  const float ratio = static_cast<float>(source_length) / static_cast<float>(target_length);
  // Shrinking widens the triangle so that skipped-over source samples still contribute; enlarging
  // keeps it one sample wide on each side.
  const float scale = ratio < 1.0f ? 1.0f : ratio;
  const float support = scale;
  const auto n = static_cast<std::int64_t>(source_length);
  std::vector<float> w;
  for (std::uint32_t o = 0; o < target_length; ++o) {
    const float centre = (static_cast<float>(o) + 0.5f) * ratio;
    const std::int64_t left = std::clamp(static_cast<std::int64_t>(std::floor(centre - support)), std::int64_t{0}, n - 1);
    // The lower bound left + 1 keeps the range from being empty, and the upper bound n keeps it
    // inside the source.
    const std::int64_t right = std::clamp(static_cast<std::int64_t>(std::ceil(centre + support)), left + 1, n);
    // Sample i has its centre at i + 0.5, so the half is taken off once here and the loop can use
    // plain indices.
    const float input = centre - 0.5f;
    w.clear();
    float sum = 0.0f;
    for (std::int64_t i = left; i < right; ++i) {
      const float v = triangle_kernel((static_cast<float>(i) - input) / scale);
      w.push_back(v);
      sum += v;
    }
    std::size_t begin = 0;
    std::size_t end = w.size();
    if (sum > 0.0f) {
      // Normalising keeps brightness steady at the borders, where part of the triangle falls
      // outside. For 2 to 4, output 0 has weights 0.75 and 0; they become 1 and 0, and the
      // trailing zero is then trimmed.
      for (float& v : w) v /= sum;
      while (begin < end && w[begin] == 0.0f) ++begin;
      while (end > begin && w[end - 1] == 0.0f) --end;
    } else {  // cannot happen for sizes >= 1; keep the nearest source sample
      w.assign(1, 1.0f);
      begin = 0;
      end = 1;
    }
    // Moves past the trimmed leading zeros so that the first index still matches the first stored
    // weight.
    taps.first[o] = static_cast<std::uint32_t>(left + static_cast<std::int64_t>(begin));
    taps.count[o] = static_cast<std::uint32_t>(end - begin);
    // Must be read before the insert below, while the size still marks where this output's weights
    // begin.
    taps.offset[o] = static_cast<std::uint32_t>(taps.weights.size());
    taps.weights.insert(taps.weights.end(), w.begin() + static_cast<std::ptrdiff_t>(begin),
                        w.begin() + static_cast<std::ptrdiff_t>(end));
    taps.max_count = std::max(taps.max_count, taps.count[o]);
  }
  return taps;
}

TriangleResampler::TriangleResampler(std::uint32_t source_width, std::uint32_t source_height,
                                     std::uint32_t target_width, std::uint32_t target_height)
    : source_width_(source_width),
      source_height_(source_height),
      target_width_(target_width),
      target_height_(target_height),
      horizontal_(triangle_taps(source_width, target_width)),
      vertical_(triangle_taps(source_height, target_height)) {}

bool TriangleResampler::run(FunctionRef<const std::uint8_t*()> next_source_row,
                            FunctionRef<void(const std::uint8_t*)> emit_row) {
  const std::size_t source_stride = std::size_t{source_width_} * 4;
  const std::size_t target_stride = std::size_t{target_width_} * 4;
  // Indexed by absolute source row, so tap indices work directly. Entries before the current
  // window may point to rows that are no longer valid, and they are not read again.
  std::vector<const std::uint8_t*> rows(source_height_, nullptr);
  std::vector<float> acc(source_stride);
  std::vector<std::uint8_t> out(2 * target_stride);
  std::uint32_t pulled = 0;
  for (std::uint32_t o = 0; o < target_height_; ++o) {
    const std::uint32_t first = vertical_.first[o];
    const std::uint32_t count = vertical_.count[o];
    // Pulls only what is still lacking. For 4 to 2, output 0 pulls rows 0 to 2; output 1 uses rows
    // 1 to 3 and pulls just row 3.
    while (pulled < first + count) {
      const std::uint8_t* row = next_source_row();
      if (row == nullptr) return false;
      rows[pulled++] = row;
    }
    vertical_pass(rows.data() + first, vertical_.weights.data() + vertical_.offset[o], count, source_stride,
                  acc.data());
    // Alternates between two halves: output 2 overwrites output 0 while output 1 remains readable.
    std::uint8_t* dst = out.data() + (o % 2) * target_stride;
    horizontal_pass(acc.data(), horizontal_, target_width_, dst);
    emit_row(dst);
  }
  return true;
}

std::vector<std::uint8_t> resize_rgba(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height,
                                      std::uint32_t target_width, std::uint32_t target_height) {
  std::vector<std::uint8_t> out(std::size_t{target_width} * target_height * 4);
  const std::size_t source_stride = std::size_t{width} * 4;
  const std::size_t target_stride = std::size_t{target_width} * 4;
  std::uint32_t next = 0;
  std::uint8_t* dst = out.data();
  TriangleResampler resampler(width, height, target_width, target_height);
  // The result of run can be ignored: taps never reach past the last source row, so the supply
  // cannot end early.
  resampler.run([&]() -> const std::uint8_t* { return next < height ? rgba + std::size_t{next++} * source_stride : nullptr; },
                [&](const std::uint8_t* row) {
                  std::memcpy(dst, row, target_stride);
                  dst += target_stride;
                });
  return out;
}

}  // namespace cua::screen
