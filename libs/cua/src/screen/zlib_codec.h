// The deflate engine behind the PNG writer and the fast PNG reader (libdeflate), with
// one compressor and one decompressor kept per thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "screen/workers.h"

namespace cua::screen {

// CRC-32 as PNG chunks use it.
std::uint32_t crc32_of(std::span<const std::uint8_t> data);

// Below two strips a stream is compressed on one thread, byte for byte as
// libdeflate writes it; from there on in strips of kStripBytes on every core,
// joined into one stream (each strip starts without the previous one's window,
// which costs a fraction of a percent in size). Of 256 KiB, 512 KiB and 1 MiB
// strips, 512 KiB was the fastest for frames and model images alike.
inline constexpr std::size_t kStripBytes = 1u << 19;
inline constexpr std::size_t kParallelMinBytes = 2 * kStripBytes;

// One zlib stream compressed strip by strip while its bytes are still being
// written: each strip but the last starts on the pool as soon as it is complete,
// so the compression overlaps whatever produces the bytes. The stream is the
// same bytes append_zlib_fast gives for the same data.
class StripDeflater {
 public:
  explicit StripDeflater(std::size_t total);  // the stream's size once complete
  ~StripDeflater();                          // waits for strips still compressing
  StripDeflater(const StripDeflater&) = delete;
  StripDeflater& operator=(const StripDeflater&) = delete;

  // The first `available` bytes of data (the whole buffer, `total` bytes once
  // written) are final; they must stay where they are until finish.
  void advance(std::span<const std::uint8_t> data, std::size_t available);
  // Every byte written: appends the whole zlib stream to out.
  std::expected<void, std::string> finish(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out);

 private:
  [[nodiscard]] std::span<const std::uint8_t> strip(std::span<const std::uint8_t> data, std::size_t i) const;
  void compress(std::span<const std::uint8_t> data, std::size_t i);

  std::size_t total_;
  std::size_t strips_;  // 0: one stream on the finishing thread
  std::size_t started_ = 0;
  std::vector<std::vector<std::uint8_t>> pieces_;
  std::vector<std::uint32_t> adlers_;
  std::vector<std::shared_ptr<Workers::Job>> jobs_;
  std::atomic<bool> failed_{false};
};

// Compresses data as one zlib stream at the fast level and appends it to out.
std::expected<void, std::string> append_zlib_fast(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out);
// The same on this thread only, whatever the size (the size the strips are held to).
std::expected<void, std::string> append_zlib_single(std::span<const std::uint8_t> data,
                                                    std::vector<std::uint8_t>& out);

// Inflates one zlib stream that must expand to exactly out.size() bytes.
std::expected<void, std::string> inflate_zlib_exact(std::span<const std::uint8_t> zdata, std::span<std::uint8_t> out);

}  // namespace cua::screen
