// PNG's Paeth predictor, shared by the writer's filter choice and the reader's unfiltering.
#pragma once

#include <cstdint>
#include <cstdlib>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cua::screen {

// The one of a (left), b (up), c (upper left) closest to a + b - c; ties go to a, then b.
inline std::uint8_t paeth_predictor(int a, int b, int c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
  return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

#if defined(__SSE2__)
// The same on eight 16-bit lanes holding bytes.
inline __m128i paeth_predictor_epi16(__m128i a, __m128i b, __m128i c) {
  const __m128i zero = _mm_setzero_si128();
  auto abs16 = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
  auto blend = [](__m128i mask, __m128i if_set, __m128i if_clear) {
    return _mm_or_si128(_mm_and_si128(mask, if_set), _mm_andnot_si128(mask, if_clear));
  };
  const __m128i bc = _mm_sub_epi16(b, c);
  const __m128i ac = _mm_sub_epi16(a, c);
  const __m128i pa = abs16(bc);
  const __m128i pb = abs16(ac);
  const __m128i pc = abs16(_mm_add_epi16(bc, ac));
  const __m128i b_or_c = blend(_mm_cmpgt_epi16(pb, pc), c, b);
  return blend(_mm_cmpgt_epi16(pa, _mm_min_epi16(pb, pc)), b_or_c, a);
}
#endif

}  // namespace cua::screen
