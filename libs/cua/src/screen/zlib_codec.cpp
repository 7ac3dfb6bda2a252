#include "screen/zlib_codec.h"

#include <libdeflate.h>

#include <memory>

#include "screen/scratch.h"

namespace cua::screen {
namespace {

// libdeflate's level 1: its fastest level that still searches for matches.
constexpr int kFastLevel = 1;

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

libdeflate_compressor* thread_compressor() {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> c(libdeflate_alloc_compressor(kFastLevel));
  return c.get();
}

libdeflate_decompressor* thread_decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> d(libdeflate_alloc_decompressor());
  return d.get();
}

}  // namespace

std::uint32_t crc32_of(std::span<const std::uint8_t> data) {
  return libdeflate_crc32(0, data.data(), data.size());
}

std::expected<void, std::string> append_zlib_fast(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out) {
  libdeflate_compressor* c = thread_compressor();
  if (c == nullptr) return std::unexpected(std::string("out of memory for the deflate compressor"));
  // Compress into working memory sized for the worst case, then copy the much smaller result.
  const std::size_t bound = libdeflate_zlib_compress_bound(c, data.size());
  const ScratchLease buffer(ScratchRole::Deflated, bound);
  const std::size_t n = libdeflate_zlib_compress(c, data.data(), data.size(), buffer.data(), bound);
  if (n == 0) return std::unexpected(std::string("deflate output exceeded its bound"));
  out.reserve(out.size() + n + 64);  // and room for a short trailer after the stream
  out.insert(out.end(), buffer.data(), buffer.data() + n);
  return {};
}

std::expected<void, std::string> inflate_zlib_exact(std::span<const std::uint8_t> zdata, std::span<std::uint8_t> out) {
  libdeflate_decompressor* d = thread_decompressor();
  if (d == nullptr) return std::unexpected(std::string("out of memory for the inflate state"));
  std::size_t produced = 0;
  const libdeflate_result r =
      libdeflate_zlib_decompress(d, zdata.data(), zdata.size(), out.data(), out.size(), &produced);
  switch (r) {
    case LIBDEFLATE_SUCCESS:
      if (produced != out.size()) return std::unexpected(std::string("image data is shorter than the image"));
      return {};
    case LIBDEFLATE_INSUFFICIENT_SPACE: return std::unexpected(std::string("image data is longer than the image"));
    case LIBDEFLATE_BAD_DATA: return std::unexpected(std::string("corrupt deflate stream in image data"));
    default: return std::unexpected(std::string("image data could not be inflated"));
  }
}

}  // namespace cua::screen
