// SipHash-1-3 (zero key) for content fingerprints and BLAKE3 for proofs and
// clipboard fingerprints. Both stream: data written in pieces gives the same
// digest as in one piece.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace cua {

class SipHasher13 {
 public:
  SipHasher13() : SipHasher13(0, 0) {}
  SipHasher13(std::uint64_t k0, std::uint64_t k1);

  void write(std::span<const std::uint8_t> data);
  void write(std::string_view data);
  void write_u64_le(std::uint64_t v);
  [[nodiscard]] std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;   // pending bytes, little-endian
  std::size_t ntail_ = 0;
  std::uint64_t length_ = 0;
};

std::uint64_t siphash13(std::span<const std::uint8_t> data);

using Blake3Digest = std::array<std::uint8_t, 32>;

class Blake3Hasher {
 public:
  Blake3Hasher();                                        // default mode
  explicit Blake3Hasher(const std::array<std::uint8_t, 32>& key);  // keyed mode
  ~Blake3Hasher();
  Blake3Hasher(Blake3Hasher&&) noexcept;
  Blake3Hasher& operator=(Blake3Hasher&&) noexcept;

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  void update_u64_le(std::uint64_t v);
  [[nodiscard]] Blake3Digest finalize() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Blake3Digest blake3(std::span<const std::uint8_t> data);
Blake3Digest blake3_keyed(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> data);

}  // namespace cua
