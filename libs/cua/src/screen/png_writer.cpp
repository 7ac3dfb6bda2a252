/*
 * Builds a PNG with a single IDAT chunk from RGBA rows added from top to bottom. add_row tries the
 * five PNG filters on a row, writes the one with the smallest residue into a buffer that holds the
 * whole filtered image, and tells the deflater how many bytes of it are ready. finish needs all
 * rows to be in; it wraps the compressed stream in chunks and gives up the working buffers, so a
 * writer makes one image. The filter search runs in SSE2 or AVX2 blocks where it can, and a plain
 * loop finishes the row.
 */
#include "screen/png_writer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "screen/paeth.h"
#include "screen/zlib_codec.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace cua::screen {
namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::uint32_t kMaxDimension = 0x7FFFFFFFu;

void put_u32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Writes one chunk (length, type, data, CRC over type and data) at out; returns bytes written.
std::size_t put_chunk(std::uint8_t* out, const char (&type)[5], const std::uint8_t* data, std::size_t n) {
  // out must have room for 12 + n bytes. The CRC is taken from what was just copied to out, so
  // type and data are written first.
  put_u32(out, static_cast<std::uint32_t>(n));
  std::memcpy(out + 4, type, 4);
  if (n != 0) std::memcpy(out + 8, data, n);
  put_u32(out + 8 + n, crc32_of(std::span<const std::uint8_t>(out + 4, n + 4)));
  return 12 + n;
}

// Residues wrap modulo 256, so 255 stands for -1 and costs 1; 128 is the dearest at 128.
inline std::uint32_t abs_signed(std::uint8_t v) {
  return static_cast<std::uint32_t>(std::abs(static_cast<int>(static_cast<std::int8_t>(v))));
}

constexpr std::size_t kBpp = 4;

// The four candidate filterings of bytes [i, end) of a row (whole blocks of 16 only),
// adding each candidate's sum of |byte as signed| (and None's) to sums. Returns where it
// stopped. The first block of a row has no left pixel: it is shifted in from zeros.
#if defined(__SSE2__)
std::size_t filter_blocks_sse2(const std::uint8_t* cur, const std::uint8_t* up, std::size_t i, std::size_t end,
                               std::uint8_t* const* cand, std::uint64_t* sums) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi8(1);
  __m128i acc[5] = {zero, zero, zero, zero, zero};
  // The smaller of v and 0 - v as unsigned bytes is its absolute value as a signed one: 255 gives
  // min(255, 1) = 1. The sums land in two 64-bit halves.
  auto sad = [&](__m128i v) { return _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero); };
  for (; i + 16 <= end; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + i));
    // Loading from cur - 4 would read before the row, so the first block shifts its own pixels up
    // by one and lets zeros in as the left pixel.
    const __m128i a =
        i == 0 ? _mm_slli_si128(x, 4) : _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + i - kBpp));
    __m128i b = zero;
    __m128i c = zero;
    if (up != nullptr) {
      b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + i));
      c = i == 0 ? _mm_slli_si128(b, 4) : _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + i - kBpp));
    }
    const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
    const __m128i pred_lo = paeth_predictor_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero),
                                                  _mm_unpacklo_epi8(c, zero));
    const __m128i pred_hi = paeth_predictor_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero),
                                                  _mm_unpackhi_epi8(c, zero));
    const __m128i f[4] = {_mm_sub_epi8(x, a), _mm_sub_epi8(x, b), _mm_sub_epi8(x, mean),
                          _mm_sub_epi8(x, _mm_packus_epi16(pred_lo, pred_hi))};
    // Slot 0 counts the unfiltered bytes and slot k + 1 counts cand[k], so a slot's index is also
    // its PNG filter type.
    acc[0] = _mm_add_epi64(acc[0], sad(x));
    for (int k = 0; k < 4; ++k) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(cand[k] + i), f[k]);
      acc[k + 1] = _mm_add_epi64(acc[k + 1], sad(f[k]));
    }
  }
  for (int k = 0; k < 5; ++k) {
    alignas(16) std::uint64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc[k]);
    sums[k] += lanes[0] + lanes[1];
  }
  return i;
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#define CUA_FILTER_AVX2 1
// The target attribute lets these helpers use AVX2 in a build whose baseline is lower; code made
// with it may run only after cpu_has_avx2 has returned true.
#define CUA_AVX2 __attribute__((target("avx2"), always_inline)) inline

CUA_AVX2 __m256i load256(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

CUA_AVX2 __m256i sad256(__m256i v) {
  const __m256i zero = _mm256_setzero_si256();
  return _mm256_sad_epu8(_mm256_min_epu8(v, _mm256_sub_epi8(zero, v)), zero);
}

// Works on 16-bit lanes. The comparisons are strict, so ties go to a, then b, as in
// paeth_predictor: a = 10, b = 20, c = 15 gives distances 5, 5 and 0 and picks c.
CUA_AVX2 __m256i paeth256(__m256i a, __m256i b, __m256i c) {
  const __m256i bc = _mm256_sub_epi16(b, c);
  const __m256i ac = _mm256_sub_epi16(a, c);
  const __m256i pa = _mm256_abs_epi16(bc);
  const __m256i pb = _mm256_abs_epi16(ac);
  const __m256i pc = _mm256_abs_epi16(_mm256_add_epi16(bc, ac));
  const __m256i b_or_c = _mm256_blendv_epi8(b, c, _mm256_cmpgt_epi16(pb, pc));
  return _mm256_blendv_epi8(a, b_or_c, _mm256_cmpgt_epi16(pa, _mm256_min_epi16(pb, pc)));
}

// The same in blocks of 32 bytes; i must be at least 4 (the left pixel is loaded).
__attribute__((target("avx2"))) std::size_t filter_blocks_avx2(const std::uint8_t* cur, const std::uint8_t* up,
                                                               std::size_t i, std::size_t end,
                                                               std::uint8_t* const* cand, std::uint64_t* sums) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi8(1);
  __m256i acc[5] = {zero, zero, zero, zero, zero};
  for (; i + 32 <= end; i += 32) {
    const __m256i x = load256(cur + i);
    const __m256i a = load256(cur + i - kBpp);
    const __m256i b = up != nullptr ? load256(up + i) : zero;
    const __m256i c = up != nullptr ? load256(up + i - kBpp) : zero;
    const __m256i mean = _mm256_sub_epi8(_mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), one));
    // The 256-bit unpack and pack both work within each 128-bit half, so the bytes come back in
    // their original order without a permute.
    const __m256i pred_lo = paeth256(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero),
                                     _mm256_unpacklo_epi8(c, zero));
    const __m256i pred_hi = paeth256(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero),
                                     _mm256_unpackhi_epi8(c, zero));
    const __m256i f[4] = {_mm256_sub_epi8(x, a), _mm256_sub_epi8(x, b), _mm256_sub_epi8(x, mean),
                          _mm256_sub_epi8(x, _mm256_packus_epi16(pred_lo, pred_hi))};
    acc[0] = _mm256_add_epi64(acc[0], sad256(x));
    for (int k = 0; k < 4; ++k) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(cand[k] + i), f[k]);
      acc[k + 1] = _mm256_add_epi64(acc[k + 1], sad256(f[k]));
    }
  }
  for (int k = 0; k < 5; ++k) {
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc[k]);
    sums[k] += lanes[0] + lanes[1] + lanes[2] + lanes[3];
  }
  return i;
}

bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

}  // namespace

PngFilter filter_row_adaptive(std::span<const std::uint8_t> row, std::span<const std::uint8_t> prev,
                              std::uint8_t* out, std::uint8_t* scratch) {
  const std::size_t n = row.size();
  const std::uint8_t* cur = row.data();
  const std::uint8_t* up = prev.empty() ? nullptr : prev.data();
  // Each candidate row takes n bytes, so scratch must hold 4 * n and out n + 1.
  std::uint8_t* f_sub = scratch;
  std::uint8_t* f_up = scratch + n;
  std::uint8_t* f_avg = scratch + 2 * n;
  std::uint8_t* f_paeth = scratch + 3 * n;
  std::uint8_t* const cand[4] = {f_sub, f_up, f_avg, f_paeth};
  std::uint64_t sum[5] = {0, 0, 0, 0, 0};
  std::size_t i = 0;
#if defined(__SSE2__)
  // The first 16 bytes go through SSE2 so that AVX2 can load the left pixel. With AVX2 a row of
  // 100 bytes runs as 0 to 16 in SSE2, 16 to 80 in AVX2, 80 to 96 in SSE2 and 96 to 100 in the
  // plain loop; below 16 bytes i stays 0 and AVX2 is skipped.
  i = filter_blocks_sse2(cur, up, i, std::min<std::size_t>(n, 16), cand, sum);
#if defined(CUA_FILTER_AVX2)
  if (i > 0 && cpu_has_avx2()) i = filter_blocks_avx2(cur, up, i, n, cand, sum);
#endif
  i = filter_blocks_sse2(cur, up, i, n, cand, sum);
#endif

  for (; i < n; ++i) {
    const int x = cur[i];
    const int a = i >= kBpp ? cur[i - kBpp] : 0;
    const int b = up != nullptr ? up[i] : 0;
    const int c = (up != nullptr && i >= kBpp) ? up[i - kBpp] : 0;
    f_sub[i] = static_cast<std::uint8_t>(x - a);
    f_up[i] = static_cast<std::uint8_t>(x - b);
    f_avg[i] = static_cast<std::uint8_t>(x - ((a + b) >> 1));
    f_paeth[i] = static_cast<std::uint8_t>(x - paeth_predictor(a, b, c));
    sum[0] += abs_signed(cur[i]);
    sum[1] += abs_signed(f_sub[i]);
    sum[2] += abs_signed(f_up[i]);
    sum[3] += abs_signed(f_avg[i]);
    sum[4] += abs_signed(f_paeth[i]);
  }

  int best = 0;
  // Strictly smaller, so ties keep the lower type. On the first row Up equals None and Paeth
  // equals Sub, so neither Up nor Paeth can be chosen there.
  for (int k = 1; k < 5; ++k) {
    if (sum[k] < sum[best]) best = k;
  }
  out[0] = static_cast<std::uint8_t>(best);
  const std::uint8_t* chosen = best == 0 ? cur : scratch + static_cast<std::size_t>(best - 1) * n;
  std::memcpy(out + 1, chosen, n);
  return static_cast<PngFilter>(best);
}

// filtered_size_ has to be declared ahead of filtered_ and deflater_, since members are
// initialised in declaration order. For 10 x 5 pixels it is 5 * 41 = 205 bytes, and scratch_ holds
// four rows of 40.
PngRgbaWriter::PngRgbaWriter(std::uint32_t width, std::uint32_t height)
    : width_(width),
      height_(height),
      filtered_size_(static_cast<std::size_t>(height) * (1 + static_cast<std::size_t>(width) * kBpp)),
      filtered_(ScratchRole::Filtered, filtered_size_),
      scratch_(std::make_unique_for_overwrite<std::uint8_t[]>(4 * static_cast<std::size_t>(width) * kBpp)),
      deflater_(std::make_unique<StripDeflater>(filtered_size_)) {}

namespace {

std::optional<std::string> dimension_error(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension) {
    return "invalid image dimensions " + std::to_string(width) + "x" + std::to_string(height) +
           ": each side must be between 1 and 2147483647";
  }
  return std::nullopt;
}

}  // namespace

std::expected<PngRgbaWriter, std::string> PngRgbaWriter::create(std::uint32_t width, std::uint32_t height) {
  if (auto error = dimension_error(width, height)) return std::unexpected(*error);
  try {
    return PngRgbaWriter(width, height);
  } catch (const std::bad_alloc&) {
    return std::unexpected("out of memory for a " + std::to_string(width) + "x" + std::to_string(height) + " image");
  }
}

// prev must be the unfiltered row above, since a decoder predicts from restored pixels; null means
// a row of zeros. Rows beyond the height are ignored.
void PngRgbaWriter::add_row(const std::uint8_t* row, const std::uint8_t* prev) {
  const std::size_t n = static_cast<std::size_t>(width_) * kBpp;
  if (next_row_ >= height_) return;
  std::uint8_t* out = filtered_.data() + static_cast<std::size_t>(next_row_) * (n + 1);
  filter_row_adaptive({row, n}, prev != nullptr ? std::span<const std::uint8_t>(prev, n) : std::span<const std::uint8_t>(),
                      out, scratch_.get());
  ++next_row_;
  // Passes the count of finished bytes from the start of the buffer, this row included; those
  // bytes are not changed again.
  deflater_->advance({filtered_.data(), filtered_size_}, static_cast<std::size_t>(next_row_) * (n + 1));
}

std::expected<std::vector<std::uint8_t>, std::string> PngRgbaWriter::finish() {
  try {
    return assemble();
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory while compressing the image"));
  }
}

std::expected<std::vector<std::uint8_t>, std::string> PngRgbaWriter::assemble() {
  if (next_row_ != height_) {
    return std::unexpected("image rows missing: " + std::to_string(next_row_) + " of " + std::to_string(height_));
  }
  // Signature 8, IHDR chunk 12 + 13 = 25, and 8 for the IDAT length and type, so idat is 33.
  std::vector<std::uint8_t> png(8 + 25 + 8);
  std::memcpy(png.data(), kSignature, 8);
  std::uint8_t ihdr[13];
  put_u32(ihdr, width_);
  put_u32(ihdr + 4, height_);
  ihdr[8] = 8;   // bit depth
  ihdr[9] = 6;   // colour type: RGBA
  ihdr[10] = 0;  // compression method
  ihdr[11] = 0;  // filter method
  ihdr[12] = 0;  // no interlacing
  put_chunk(png.data() + 8, "IHDR", ihdr, sizeof ihdr);
  // IDAT: length and type now, the zlib stream appended behind them, then its CRC.
  const std::size_t idat = png.size() - 8;
  std::memcpy(png.data() + idat + 4, "IDAT", 4);
  // The stream is appended to png, which may move its storage, so the code keeps the offset idat
  // and not a pointer.
  if (auto appended = deflater_->finish({filtered_.data(), filtered_size_}, png); !appended) {
    return std::unexpected(appended.error());
  }
  const std::size_t z_size = png.size() - idat - 8;
  if (z_size > kMaxDimension) return std::unexpected(std::string("compressed image data too large for one chunk"));
  put_u32(png.data() + idat, static_cast<std::uint32_t>(z_size));
  // 4 bytes for the IDAT CRC and 12 for the empty IEND chunk, whose place starts at idat + 12 +
  // z_size.
  png.resize(png.size() + 4 + 12);
  put_u32(png.data() + idat + 8 + z_size,
          crc32_of(std::span<const std::uint8_t>(png.data() + idat + 4, z_size + 4)));
  put_chunk(png.data() + idat + 12 + z_size, "IEND", nullptr, 0);
  // Release the working buffers at once; the writer is spent.
  deflater_.reset();
  filtered_ = ScratchLease();
  scratch_.reset();
  return png;
}

std::expected<std::vector<std::uint8_t>, std::string> write_png_rgba(std::span<const std::uint8_t> rgba,
                                                                     std::uint32_t width, std::uint32_t height) {
  // Checked before stride is used as a divisor: a width of 0 would make it 0.
  if (auto error = dimension_error(width, height)) return std::unexpected(*error);
  const std::size_t stride = static_cast<std::size_t>(width) * kBpp;
  // Dividing avoids a product of stride and height that could overflow. For 2 x 2 pixels the
  // stride is 8: 16 bytes pass, 17 divide to 2 but leave 1 and are refused.
  if (rgba.size() / stride != height || rgba.size() % stride != 0) {
    return std::unexpected("pixel buffer holds " + std::to_string(rgba.size()) + " bytes, expected " +
                           std::to_string(width) + " x " + std::to_string(height) + " x 4");
  }
  auto writer = PngRgbaWriter::create(width, height);
  if (!writer) return std::unexpected(writer.error());
  const std::uint8_t* prev = nullptr;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = rgba.data() + static_cast<std::size_t>(y) * stride;
    writer->add_row(row, prev);
    prev = row;
  }
  return writer->finish();
}

}  // namespace cua::screen
