/*
 * Computes two hashes: SipHash-1-3, written out here, and BLAKE3, handed to the C library. Both
 * take input in pieces through a hasher object and give the same result however the bytes were
 * split. The SipHash side feeds whole 8-byte words into four state words and parks the remainder
 * until a later write or the finish. Finishing leaves either hasher unchanged, so more input can
 * follow, and the free functions wrap one hasher for input that is already complete.
 */
#include "cua/hashes.h"

#include <bit>
#include <cstring>

#include "blake3.h"

namespace cua {
namespace {

inline std::uint64_t load_u64_le(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

// The additions wrap modulo 2^64 by design, and each step uses the result of the one before, so
// the statements cannot be reordered.
inline void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

// ---------------------------------------------------------------- SipHash-1-3

SipHasher13::SipHasher13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::compress(std::uint64_t m) {
  v3_ ^= m;
  sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHasher13::write(std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  length_ += n;

  // Top up a partial word left by an earlier write.
  if (ntail_ != 0) {
    // With 3 bytes pending and 10 arriving, this takes 5 to complete the word and leaves 5 for the
    // code below.
    while (n != 0 && ntail_ < 8) {
      tail_ |= static_cast<std::uint64_t>(*p) << (8 * ntail_);
      ++p;
      --n;
      ++ntail_;
    }
    // The input ran out before the word was full, so the pending bytes stay for the next call.
    if (ntail_ < 8) return;
    compress(tail_);
    tail_ = 0;
    ntail_ = 0;
  }

  // Whole words, kept in locals so the loop stays in registers.
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  while (n >= 8) {
    const std::uint64_t m = load_u64_le(p);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
    p += 8;
    n -= 8;
  }
  v0_ = v0;
  v1_ = v1;
  v2_ = v2;
  v3_ = v3;

  // Keep the remainder (fewer than 8 bytes) for later.
  for (std::size_t i = 0; i < n; ++i) tail_ |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  // tail_ was zero before the loop above, so OR-ing in bytes is enough. A 20-byte write with
  // nothing pending compresses two words and keeps 4 bytes.
  ntail_ = n;
}

void SipHasher13::write(std::string_view data) {
  write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

void SipHasher13::write_u64_le(std::uint64_t v) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
  write(std::span<const std::uint8_t>(bytes, 8));
}

std::uint64_t SipHasher13::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The last word holds the total length modulo 256 in its top byte and at most 7 pending bytes
  // below, so the two never overlap. After 11 bytes the top byte is 0x0B and three tail bytes
  // remain.
  const std::uint64_t b = (length_ << 56) | tail_;
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  // One round per message word and these three closing rounds are the 1 and 3 in the name.
  v2 ^= 0xff;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t siphash13(std::span<const std::uint8_t> data) {
  SipHasher13 h;
  h.write(data);
  return h.finish();
}

// ---------------------------------------------------------------- BLAKE3

struct Blake3Hasher::State {
  blake3_hasher hasher;
};

Blake3Hasher::Blake3Hasher() : state_(std::make_unique<State>()) {
  blake3_hasher_init(&state_->hasher);
}

Blake3Hasher::Blake3Hasher(const std::array<std::uint8_t, 32>& key) : state_(std::make_unique<State>()) {
  static_assert(BLAKE3_KEY_LEN == 32);
  blake3_hasher_init_keyed(&state_->hasher, key.data());
}

// These members are defaulted here because State is complete only in this file. A moved-from
// hasher has no state left and may only be destroyed or assigned to.
Blake3Hasher::~Blake3Hasher() = default;
Blake3Hasher::Blake3Hasher(Blake3Hasher&&) noexcept = default;
Blake3Hasher& Blake3Hasher::operator=(Blake3Hasher&&) noexcept = default;

void Blake3Hasher::update(std::span<const std::uint8_t> data) {
  // An empty span may carry a null pointer, so it never reaches the library.
  if (!data.empty()) blake3_hasher_update(&state_->hasher, data.data(), data.size());
}

void Blake3Hasher::update(std::string_view data) {
  if (!data.empty()) blake3_hasher_update(&state_->hasher, data.data(), data.size());
}

void Blake3Hasher::update_u64_le(std::uint64_t v) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
  blake3_hasher_update(&state_->hasher, bytes, sizeof bytes);
}

Blake3Digest Blake3Hasher::finalize() const {
  static_assert(BLAKE3_OUT_LEN == 32);
  Blake3Digest out{};
  blake3_hasher_finalize(&state_->hasher, out.data(), out.size());
  return out;
}

Blake3Digest blake3(std::span<const std::uint8_t> data) {
  Blake3Hasher h;
  h.update(data);
  return h.finalize();
}

Blake3Digest blake3_keyed(const std::array<std::uint8_t, 32>& key, std::span<const std::uint8_t> data) {
  Blake3Hasher h(key);
  h.update(data);
  return h.finalize();
}

}  // namespace cua
