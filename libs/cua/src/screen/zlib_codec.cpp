/*
 * Turns bytes into zlib streams and back. Small inputs, or a pool without helpers, go through
 * libdeflate in one call; larger ones are cut into strips that are compressed separately and then
 * joined under one header and one checksum. A StripDeflater is used in order: construct it with
 * the final size, call advance as bytes become final, then finish once. Compressors are kept per
 * thread, so strips can be compressed side by side without a lock.
 */
#include "screen/zlib_codec.h"

#include <libdeflate.h>

#include <memory>
#include <new>

#include "screen/deflate_join.h"
#include "screen/scratch.h"
#include "screen/workers.h"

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

// Allocated on a thread's first call and freed when that thread ends. A failed allocation leaves a
// null pointer, which callers must check for.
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

std::expected<void, std::string> append_zlib_single(std::span<const std::uint8_t> data,
                                                    std::vector<std::uint8_t>& out) {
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

namespace {

// One strip as raw deflate; every strip but the last ends with a sync flush so the next can follow.
bool compress_strip(std::span<const std::uint8_t> strip, bool last, std::vector<std::uint8_t>& out) {
  libdeflate_compressor* c = thread_compressor();
  if (c == nullptr) return false;
  out.resize(libdeflate_deflate_compress_bound(c, strip.size()));
  const std::size_t n = libdeflate_deflate_compress(c, strip.data(), strip.size(), out.data(), out.size());
  if (n == 0) return false;
  // Trim to the real length before the flush is added, or it would come after the unused tail of
  // the buffer.
  out.resize(n);
  return last || end_with_sync_flush(out);
}

}  // namespace

// The division rounds down and the last strip takes the remainder: 1,300,000 bytes make two strips
// of 524,288 and 775,712. The result vectors get their full size here, so each job writes only its
// own element and nothing is reallocated under it.
StripDeflater::StripDeflater(std::size_t total)
    : total_(total),
      strips_(total >= kParallelMinBytes && Workers::shared().size() > 1 ? total / kStripBytes : 0),
      pieces_(strips_),
      adlers_(strips_) {}

// The jobs hold this object's address, so they must end before its members go away. After a finish
// that got as far as clearing the list there is nothing left to wait for.
StripDeflater::~StripDeflater() { Workers::shared().wait(jobs_); }

std::span<const std::uint8_t> StripDeflater::strip(std::span<const std::uint8_t> data, std::size_t i) const {
  const std::size_t begin = i * kStripBytes;
  return data.subspan(begin, i + 1 == strips_ ? total_ - begin : kStripBytes);
}

// With 600,000 bytes available only strip 0 can start, since strip 1 needs 1,048,576. When strips_
// is 0 the loop never runs.
void StripDeflater::advance(std::span<const std::uint8_t> data, std::size_t available) {
  // Every strip but the last starts as soon as its bytes are final; the last at finish.
  while (started_ + 1 < strips_ && available >= (started_ + 1) * kStripBytes) {
    const std::size_t i = started_++;
    jobs_.push_back(Workers::shared().start(1, [this, data, i](std::size_t) { compress(data, i); }));
  }
}

void StripDeflater::compress(std::span<const std::uint8_t> data, std::size_t i) {
  const auto bytes = strip(data, i);
  try {  // on a pool thread nothing may escape
    if (!compress_strip(bytes, i + 1 == strips_, pieces_[i])) failed_ = true;
  } catch (const std::bad_alloc&) {
    failed_ = true;
  }
  // Each strip's checksum starts from 1, as if it were a stream of its own; finish combines them.
  adlers_[i] = libdeflate_adler32(1, bytes.data(), bytes.size());
}

std::expected<void, std::string> StripDeflater::finish(std::span<const std::uint8_t> data,
                                                       std::vector<std::uint8_t>& out) {
  if (strips_ == 0) return append_zlib_single(data, out);
  // Starts the strips that advance has not reached yet, while this thread compresses the last one
  // itself.
  advance(data, total_);
  compress(data, strips_ - 1);
  // The pieces, checksums and failure flag are complete only after this wait.
  Workers::shared().wait(jobs_);
  jobs_.clear();
  if (failed_) return std::unexpected(std::string("deflate of an image strip failed"));
  // Two bytes of header and four of checksum surround the pieces.
  std::size_t size = 2 + 4;
  for (const auto& p : pieces_) size += p.size();
  out.reserve(out.size() + size + 64);  // and room for a short trailer after the stream
  // The header libdeflate writes at its fastest level: deflate, 32 KiB window, "fastest" hint.
  out.push_back(0x78);
  out.push_back(0x01);
  std::uint32_t adler = adlers_[0];
  for (std::size_t i = 0; i < strips_; ++i) {
    out.insert(out.end(), pieces_[i].begin(), pieces_[i].end());
    // Combining needs the length of the strip being added, and the strips must be taken in stream
    // order.
    if (i > 0) adler = adler32_combine(adler, adlers_[i], strip(data, i).size());
  }
  // zlib stores the Adler-32 with its highest byte first.
  for (const int shift : {24, 16, 8, 0}) out.push_back(static_cast<std::uint8_t>(adler >> shift));
  return {};
}

std::expected<void, std::string> append_zlib_fast(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out) {
  StripDeflater deflater(data.size());
  return deflater.finish(data, out);
}

std::expected<void, std::string> inflate_zlib_exact(std::span<const std::uint8_t> zdata, std::span<std::uint8_t> out) {
  libdeflate_decompressor* d = thread_decompressor();
  if (d == nullptr) return std::unexpected(std::string("out of memory for the inflate state"));
  std::size_t produced = 0;
  const libdeflate_result r =
      libdeflate_zlib_decompress(d, zdata.data(), zdata.size(), out.data(), out.size(), &produced);
  switch (r) {
    case LIBDEFLATE_SUCCESS:
      // Because the produced size is requested, libdeflate accepts a stream that ends early, so
      // the short case has to be caught here.
      if (produced != out.size()) return std::unexpected(std::string("image data is shorter than the image"));
      return {};
    case LIBDEFLATE_INSUFFICIENT_SPACE: return std::unexpected(std::string("image data is longer than the image"));
    case LIBDEFLATE_BAD_DATA: return std::unexpected(std::string("corrupt deflate stream in image data"));
    default: return std::unexpected(std::string("image data could not be inflated"));
  }
}

}  // namespace cua::screen
