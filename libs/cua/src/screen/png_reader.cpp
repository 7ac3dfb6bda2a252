/*
 * Turns a PNG into RGBA rows by one of two routes, chosen once the chunks have been walked.
 * PngRowReader::open makes the checks that can reject a file, then either inflates the filtered
 * scanlines or lets libspng decode the whole image. After that next_row moves strictly downwards,
 * since on the fast route a row is unfiltered in place against the already restored row above it.
 * The retention count has to be set before reading starts, because it fixes the size of the ring
 * that expanded RGB rows go into.
 */
#include "screen/png_reader.h"

#include <spng.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "cua/screen.h"
#include "screen/paeth.h"
#include "screen/zlib_codec.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cua::screen {
namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

std::uint32_t get_u32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

bool is_type(const std::uint8_t* p, const char (&type)[5]) { return std::memcmp(p, type, 4) == 0; }

struct Header {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t bit_depth = 0;
  std::uint8_t colour_type = 0;
  std::uint8_t interlace = 0;
  bool valid_methods = false;
};

// What the fast path needs to know about the chunk sequence.
struct Layout {
  Header header;
  std::vector<std::span<const std::uint8_t>> idat;
  // A tRNS chunk on an RGB image names a colour to be made transparent, which the fast route's
  // constant alpha of 255 cannot express.
  bool has_trns = false;
  bool fast_eligible = false;
};

// Walks the chunks after the signature. Critical chunks must be whole and carry a correct
// CRC; ancillary chunks are skipped unread. Stops at IEND (a missing IEND is tolerated).
std::expected<Layout, std::string> read_layout(std::span<const std::uint8_t> png) {
  Layout layout;
  std::size_t pos = 8;
  bool seen_ihdr = false;
  while (pos + 8 <= png.size()) {
    const std::uint32_t length = get_u32(png.data() + pos);
    const std::uint8_t* type = png.data() + pos + 4;
    if (length > 0x7FFFFFFFu) return std::unexpected(std::string("PNG chunk length out of range"));
    // Bit 5 of the first letter, the lowercase bit, marks an ancillary chunk: IHDR (0x49) is
    // critical, tRNS (0x74) is not.
    const bool critical = (type[0] & 0x20) == 0;
    // The loop condition guarantees pos + 8 <= size, so the subtraction cannot wrap. The 4 is the
    // CRC: a chunk of length 10 needs 14 bytes after its header. A cut-off ancillary chunk or IEND
    // merely ends the walk, and the checks after the loop decide on what was gathered.
    if (png.size() - pos - 8 < static_cast<std::size_t>(length) + 4) {
      if (critical && !is_type(type, "IEND")) return std::unexpected(std::string("PNG file is truncated"));
      break;
    }
    const std::span<const std::uint8_t> body(png.data() + pos + 8, length);
    if (critical) {
      const std::uint32_t stored = get_u32(png.data() + pos + 8 + length);
      // The CRC covers the type and the data but not the length field, so the span starts at type
      // and is length + 4 bytes.
      if (crc32_of(std::span<const std::uint8_t>(type, static_cast<std::size_t>(length) + 4)) != stored) {
        return std::unexpected("CRC mismatch in PNG chunk " + std::string(reinterpret_cast<const char*>(type), 4));
      }
    }
    // The first chunk has to be IHDR; a second IHDR falls through to the unknown-critical branch
    // and is refused.
    if (!seen_ihdr) {
      if (!is_type(type, "IHDR") || length != 13) return std::unexpected(std::string("PNG file does not start with IHDR"));
      Header& h = layout.header;
      h.width = get_u32(body.data());
      h.height = get_u32(body.data() + 4);
      h.bit_depth = body[8];
      h.colour_type = body[9];
      h.valid_methods = body[10] == 0 && body[11] == 0 && body[12] <= 1;
      h.interlace = body[12];
      seen_ihdr = true;
    } else if (is_type(type, "IDAT")) {
      layout.idat.push_back(body);
    } else if (is_type(type, "tRNS")) {
      layout.has_trns = true;
    } else if (is_type(type, "IEND")) {
      break;
    } else if (critical && !is_type(type, "PLTE")) {
      return std::unexpected("unknown critical PNG chunk " + std::string(reinterpret_cast<const char*>(type), 4));
    }
    pos += 12 + static_cast<std::size_t>(length);
  }
  if (!seen_ihdr) return std::unexpected(std::string("PNG file is truncated"));
  const Header& h = layout.header;
  if (h.width == 0 || h.height == 0 || h.width > 0x7FFFFFFFu || h.height > 0x7FFFFFFFu) {
    return std::unexpected("invalid PNG dimensions " + std::to_string(h.width) + "x" + std::to_string(h.height));
  }
  if (!h.valid_methods) return std::unexpected(std::string("unsupported PNG compression, filter or interlace method"));
  if (layout.idat.empty()) return std::unexpected(std::string("PNG file has no image data"));
  layout.fast_eligible = h.bit_depth == 8 && h.interlace == 0 &&
                         (h.colour_type == 6 || (h.colour_type == 2 && !layout.has_trns));
  return layout;
}

// ---------------------------------------------------------------- unfiltering

void unfilter_scalar(std::uint8_t type, std::uint8_t* row, const std::uint8_t* prev, std::size_t n, std::size_t bpp) {
  // Types 1 to 4 are Sub, Up, Average and Paeth, added back modulo 256. Sub, Average and Paeth
  // read bytes to the left that must already be restored, so their loops have to run upwards. prev
  // must not be null for types 2 to 4.
  switch (type) {
    case 1:
      for (std::size_t i = bpp; i < n; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - bpp]);
      break;
    case 2:
      for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prev[i]);
      break;
    case 3:
      for (std::size_t i = 0; i < n; ++i) {
        // The first pixel has no left neighbour, which counts as 0. The sum is taken in int so it
        // does not wrap: 200 and 100 average to 150, not 22.
        const int a = i >= bpp ? row[i - bpp] : 0;
        row[i] = static_cast<std::uint8_t>(row[i] + ((a + prev[i]) >> 1));
      }
      break;
    case 4:
      for (std::size_t i = 0; i < n; ++i) {
        const int a = i >= bpp ? row[i - bpp] : 0;
        const int c = i >= bpp ? prev[i - bpp] : 0;
        row[i] = static_cast<std::uint8_t>(row[i] + paeth_predictor(a, prev[i], c));
      }
      break;
    default: break;
  }
}

#if defined(__SSE2__)
// Copies exactly Bpp bytes, so a 3-byte pixel at the end of the last row does not read past the
// buffer; the unused lane bytes are zero.
template <std::size_t Bpp>
inline __m128i load_px(const std::uint8_t* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, Bpp);
  return _mm_cvtsi32_si128(static_cast<int>(v));
}

// Writes exactly Bpp bytes: with 3-byte pixels a 4-byte store would overwrite the first byte of
// the next pixel before it has been unfiltered.
template <std::size_t Bpp>
inline void store_px(std::uint8_t* p, __m128i v) {
  const std::uint32_t x = static_cast<std::uint32_t>(_mm_cvtsi128_si32(v));
  std::memcpy(p, &x, Bpp);
}

// One pixel at a time: the serial filters (Sub, Average, Paeth) depend on the pixel to
// the left, so SIMD works across the channels of one pixel.
template <std::size_t Bpp>
void unfilter_sse2(std::uint8_t type, std::uint8_t* row, const std::uint8_t* prev, std::size_t n) {
  const __m128i zero = _mm_setzero_si128();
  switch (type) {
    case 1: {
      __m128i a = zero;
      for (std::size_t i = 0; i < n; i += Bpp) {
        a = _mm_add_epi8(load_px<Bpp>(row + i), a);
        store_px<Bpp>(row + i, a);
      }
      break;
    }
    case 2: {
      std::size_t i = 0;
      for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), _mm_add_epi8(x, b));
      }
      for (; i < n; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prev[i]);
      break;
    }
    case 3: {
      const __m128i one = _mm_set1_epi8(1);
      __m128i a = zero;
      for (std::size_t i = 0; i < n; i += Bpp) {
        const __m128i b = load_px<Bpp>(prev + i);
        // _mm_avg_epu8 rounds up while PNG's Average rounds down, so 1 is taken off when the sum
        // is odd, which is when the lowest bits of a and b differ: 5 and 8 give 7, then 6.
        const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
        a = _mm_add_epi8(load_px<Bpp>(row + i), mean);
        store_px<Bpp>(row + i, a);
      }
      break;
    }
    case 4: {
      // a, b, c and the prediction in 16-bit lanes.
      __m128i a = zero;
      __m128i c = zero;
      for (std::size_t i = 0; i < n; i += Bpp) {
        const __m128i b = _mm_unpacklo_epi8(load_px<Bpp>(prev + i), zero);
        const __m128i pred = paeth_predictor_epi16(a, b, c);
        const __m128i x = _mm_add_epi8(load_px<Bpp>(row + i), _mm_packus_epi16(pred, pred));
        store_px<Bpp>(row + i, x);
        a = _mm_unpacklo_epi8(x, zero);
        c = b;
      }
      break;
    }
    default: break;
  }
}
#endif

// Unfilters one scanline in place. prev is the unfiltered previous scanline or nullptr.
void unfilter(std::uint8_t type, std::uint8_t* row, const std::uint8_t* prev, std::size_t n, std::size_t bpp,
              std::vector<std::uint8_t>& zeros) {
  if (type == 0) return;
  // Row 0 has no row above, which PNG treats as all zeros. The zeros buffer only grows and is
  // otherwise just read, so it can be shared between images of different widths.
  if (prev == nullptr) {
    if (type == 2) return;  // Up over a zero row is no change
    if (zeros.size() < n) zeros.assign(n, 0);
    prev = zeros.data();
  }
#if defined(__SSE2__)
  if (bpp == 4) return unfilter_sse2<4>(type, row, prev, n);
  if (bpp == 3) return unfilter_sse2<3>(type, row, prev, n);
#endif
  unfilter_scalar(type, row, prev, n, bpp);
}

void expand_rgb_to_rgba(const std::uint8_t* rgb, std::uint8_t* rgba, std::uint32_t width) {
  for (std::uint32_t x = 0; x < width; ++x) {
    rgba[0] = rgb[0];
    rgba[1] = rgb[1];
    rgba[2] = rgb[2];
    rgba[3] = 255;
    rgb += 3;
    rgba += 4;
  }
}

struct SpngDeleter {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};

std::string spng_message(int code) { return spng_strerror(code); }

}  // namespace

std::expected<PngRowReader, std::string> PngRowReader::open(std::span<const std::uint8_t> png) {
  try {
    return open_checked(png);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory while decoding the image"));
  }
}

std::expected<PngRowReader, std::string> PngRowReader::open_checked(std::span<const std::uint8_t> png) {
  if (png.size() < 8 || std::memcmp(png.data(), kSignature, 8) != 0) {
    return std::unexpected(std::string("the image format could not be determined (not a PNG file)"));
  }
  auto layout = read_layout(png);
  if (!layout) return std::unexpected(layout.error());
  const Header& h = layout->header;
  // Both sides are at most 2^31 - 1, so the product times 4 still fits in 64 bits. A square of
  // 11585 pixels takes 536848900 bytes and passes, one of 11586 takes 536941584 and is refused.
  const std::uint64_t rgba_bytes = std::uint64_t{h.width} * h.height * 4;
  if (rgba_bytes > kDecodeLimitBytes) {
    return std::unexpected("image of " + std::to_string(h.width) + "x" + std::to_string(h.height) +
                           " pixels exceeds the decoder's memory limit of 536870912 bytes");
  }

  PngRowReader reader;
  reader.width_ = h.width;
  reader.height_ = h.height;

  if (layout->fast_eligible) {
    const std::size_t bpp = h.colour_type == 6 ? 4 : 3;
    // Each scanline is preceded by its filter byte: 100 RGB pixels take 301 bytes.
    const std::size_t stride = std::size_t{h.width} * bpp + 1;
    reader.mode_ = bpp == 4 ? Mode::FastRgba : Mode::FastRgb;
    const std::size_t scanline_bytes = stride * h.height;
    reader.scanlines_ = ScratchLease(ScratchRole::Scanlines, scanline_bytes);
    // Declared out here because zdata may point into it and it has to outlive the inflate call.
    ScratchLease joined;
    std::span<const std::uint8_t> zdata = layout->idat.front();
    if (layout->idat.size() > 1) {
      // IDAT boundaries may fall anywhere in the zlib stream, so several chunks are joined in file
      // order before inflating; a single chunk is read straight from the file.
      std::size_t total = 0;
      for (const auto& part : layout->idat) total += part.size();
      joined = ScratchLease(ScratchRole::JoinedData, total);
      std::uint8_t* at = joined.data();
      for (const auto& part : layout->idat) at = std::copy(part.begin(), part.end(), at);
      zdata = {joined.data(), total};
    }
    if (auto inflated = inflate_zlib_exact(zdata, {reader.scanlines_.data(), scanline_bytes}); !inflated) {
      return std::unexpected(inflated.error());
    }
    // next_row has no way to report an error, so every filter byte is checked before the reader is
    // handed out.
    for (std::uint32_t y = 0; y < h.height; ++y) {
      const std::uint8_t filter = reader.scanlines_.data()[y * stride];
      if (filter > 4) {
        return std::unexpected("invalid PNG filter type " + std::to_string(filter) + " in row " + std::to_string(y));
      }
    }
    return reader;
  }

  // General path: libspng decodes the whole image to RGBA8.
  std::unique_ptr<spng_ctx, SpngDeleter> ctx(spng_ctx_new(0));
  if (!ctx) return std::unexpected(std::string("out of memory for the PNG decoder"));
  spng_set_image_limits(ctx.get(), 0x7FFFFFFFu, 0x7FFFFFFFu);
  spng_set_chunk_limits(ctx.get(), static_cast<std::size_t>(kDecodeLimitBytes),
                        static_cast<std::size_t>(kDecodeLimitBytes));
  if (int e = spng_set_png_buffer(ctx.get(), png.data(), png.size()); e != 0) return std::unexpected(spng_message(e));
  std::size_t size = 0;
  if (int e = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size); e != 0) {
    return std::unexpected(spng_message(e));
  }
  // next_row steps through image_ by width_ * 4, so the decoded size must be exactly the one
  // computed from the header.
  if (size != rgba_bytes) return std::unexpected(std::string("unexpected decoded image size"));
  reader.mode_ = Mode::Full;
  reader.image_.resize(size);
  if (int e = spng_decode_image(ctx.get(), reader.image_.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS); e != 0) {
    return std::unexpected(spng_message(e));
  }
  return reader;
}

void PngRowReader::hold_rows(std::uint32_t count) {
  // height_ is at least 1 once a file has opened, so the clamp's range is valid. The emptied ring
  // is sized anew by the next RGB row.
  retain_ = std::clamp<std::uint32_t>(count, 1, height_);
  ring_.clear();
}

const std::uint8_t* PngRowReader::next_row() {
  if (next_ >= height_) return nullptr;
  const std::uint32_t y = next_++;
  if (mode_ == Mode::Full) return image_.data() + std::size_t{y} * width_ * 4;
  const std::size_t bpp = mode_ == Mode::FastRgba ? 4 : 3;
  const std::size_t n = std::size_t{width_} * bpp;
  std::uint8_t* line = scanlines_.data() + std::size_t{y} * (n + 1);
  // line points at the filter byte of row y, so the pixels of the row above start n bytes before
  // it, just past that row's own filter byte.
  const std::uint8_t* prev = y == 0 ? nullptr : line - n;
  thread_local std::vector<std::uint8_t> zeros;
  // Happens once per row, since next_ only moves forward; unfiltering a row twice would corrupt it
  // and could spoil the rows below.
  unfilter(line[0], line + 1, prev, n, bpp, zeros);
  if (mode_ == Mode::FastRgba) return line + 1;
  if (ring_.empty()) ring_.resize(std::size_t{retain_} * width_ * 4);
  // Slots are reused in turn: with retain_ at 3, row 7 goes to slot 1 and overwrites row 4.
  std::uint8_t* out = ring_.data() + std::size_t{y % retain_} * width_ * 4;
  expand_rgb_to_rgba(line + 1, out, width_);
  return out;
}

std::vector<std::uint8_t> PngRowReader::take_image() {
  // Nothing read yet on the libspng route: the whole image is handed over without a copy, and
  // next_ is set to the end so that later calls find no rows.
  if (mode_ == Mode::Full && next_ == 0) {
    next_ = height_;
    return std::move(image_);
  }
  const std::size_t stride = std::size_t{width_} * 4;
  std::vector<std::uint8_t> image(std::size_t{height_ - next_} * stride);
  std::uint8_t* out = image.data();
  for (const std::uint8_t* row = next_row(); row != nullptr; row = next_row()) {
    std::memcpy(out, row, stride);
    out += stride;
  }
  scanlines_ = ScratchLease();
  return image;
}

std::expected<ImageSize, std::string> check_png(std::span<const std::uint8_t> png) {
  auto reader = screen::PngRowReader::open(png);
  if (!reader) return std::unexpected(reader.error());
  while (reader->next_row() != nullptr) {
  }
  return ImageSize{reader->width(), reader->height()};
}

}  // namespace cua::screen

namespace cua {

std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> png) {
  auto reader = screen::PngRowReader::open(png);
  if (!reader) return std::unexpected(reader.error());
  RgbaImage image;
  image.width = reader->width();
  image.height = reader->height();
  // open reports its own allocation failures, but take_image may allocate the output image after
  // it, so that is caught here.
  try {
    image.pixels = reader->take_image();
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory while decoding the image"));
  }
  return image;
}

std::expected<ImageSize, std::string> check_png(std::span<const std::uint8_t> png) {
  auto reader = screen::PngRowReader::open(png);
  if (!reader) return std::unexpected(reader.error());
  while (reader->next_row() != nullptr) {
  }
  return ImageSize{reader->width(), reader->height()};
}

}  // namespace cua
