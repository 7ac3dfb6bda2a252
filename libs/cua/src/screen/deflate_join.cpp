// A deflate walker that decodes symbols without producing output: enough to
// find where the final block of a stream starts and ends.
#include "screen/deflate_join.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace cua::screen {
namespace {

constexpr unsigned kMaxCodeBits = 15;
constexpr std::uint16_t kInvalid = 0xFFFF;
constexpr std::uint16_t kEndOfBlock = 256;
constexpr std::uint32_t kInvalidEntry = 0xFFFFFFFF;

constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint8_t, 30> kDistanceExtra = {0, 0, 0, 0, 1, 1, 2, 2, 3,  3,  4,  4,  5,  5,  6,
                                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::array<std::uint8_t, 19> kPrecodeOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Least significant bit first, refilled eight bytes at a time; reads past the
// end see zero bits and are caught by past_end().
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> data) : data_(data) {}

  void refill() {
    if (next_ + 8 <= data_.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, data_.data() + next_, 8);
      buffer_ |= word << count_;
      next_ += (63 - count_) >> 3;
      count_ |= 56;
      return;
    }
    while (count_ <= 56) {
      buffer_ |= static_cast<std::uint64_t>(next_ < data_.size() ? data_[next_] : 0) << count_;
      ++next_;
      count_ += 8;
    }
    // Far past the end: whatever the zeros decode to, the stream is incomplete.
    if (next_ > data_.size() + 16) overrun_ = true;
  }
  [[nodiscard]] bool overrun() const { return overrun_; }
  // At most 32 bits; refills first.
  std::uint32_t take(unsigned n) {
    if (count_ < n) refill();
    const auto v = static_cast<std::uint32_t>(buffer_ & ((std::uint64_t{1} << n) - 1));
    buffer_ >>= n;
    count_ -= n;
    return v;
  }
  std::uint32_t peek(unsigned n) {
    if (count_ < n) refill();
    return static_cast<std::uint32_t>(buffer_ & ((std::uint64_t{1} << n) - 1));
  }
  void drop(unsigned n) {
    buffer_ >>= n;
    count_ -= n;
  }
  // The next bits as they stand; refill() first makes at least 56 of them valid.
  [[nodiscard]] std::uint64_t bits() const { return buffer_; }
  [[nodiscard]] std::size_t position() const { return next_ * 8 - count_; }
  [[nodiscard]] bool past_end() const { return position() > data_.size() * 8; }
  // Moves to a byte position (the reader is then byte aligned).
  void seek_byte(std::size_t byte) {
    next_ = byte;
    buffer_ = 0;
    count_ = 0;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t next_ = 0;
  std::uint64_t buffer_ = 0;
  unsigned count_ = 0;
  bool overrun_ = false;
};

// A canonical Huffman code as one lookup table indexed by the next `bits`
// input bits: entry = symbol | (code length + the symbol's extra bits) << 9, so
// one drop passes over a symbol and its extra bits together.
class HuffmanTable {
 public:
  bool build(std::span<const std::uint8_t> lengths, std::span<const std::uint8_t> extra = {},
             std::size_t first_extra = 0) {
    std::array<std::uint16_t, kMaxCodeBits + 1> count{};
    for (const auto l : lengths) ++count[l];
    count[0] = 0;
    bits_ = 0;
    for (unsigned l = kMaxCodeBits; l > 0; --l) {
      if (count[l] != 0) {
        bits_ = l;
        break;
      }
    }
    if (bits_ == 0) {  // no codes at all: a block without matches has no distances
      table_.assign(1, kInvalidEntry);
      return true;
    }
    std::array<std::uint32_t, kMaxCodeBits + 2> next_code{};
    std::uint32_t code = 0;
    for (unsigned l = 1; l <= kMaxCodeBits; ++l) {
      code = (code + count[l - 1]) << 1;
      next_code[l] = code;
      if (code + count[l] > (1u << l)) return false;  // over-subscribed
    }
    table_.assign(std::size_t{1} << bits_, kInvalidEntry);
    for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
      const unsigned l = lengths[symbol];
      if (l == 0) continue;
      std::uint32_t reversed = 0;
      for (std::uint32_t c = next_code[l]++, i = 0; i < l; ++i, c >>= 1) reversed = (reversed << 1) | (c & 1);
      const unsigned more = symbol >= first_extra && symbol - first_extra < extra.size() ? extra[symbol - first_extra] : 0;
      const auto entry = static_cast<std::uint32_t>(symbol | ((l + more) << 9));
      for (std::size_t at = reversed; at < table_.size(); at += std::size_t{1} << l) table_[at] = entry;
    }
    return true;
  }
  // The entry the next bits select; the reader must hold at least `bits_` of them.
  [[nodiscard]] std::uint32_t lookup(std::uint64_t bits) const { return table_[bits & ((1u << bits_) - 1)]; }
  // The next symbol (without extra bits), or kInvalid for a code the table does not hold.
  std::uint16_t decode(BitReader& in) const {
    const std::uint32_t entry = table_[in.peek(bits_)];
    if (entry == kInvalidEntry) return kInvalid;
    in.drop(entry >> 9);
    return entry & 0x1FF;
  }

 private:
  std::vector<std::uint32_t> table_;
  unsigned bits_ = 0;
};

struct Codes {
  HuffmanTable literal_length;
  HuffmanTable distance;
};

bool read_fixed_codes(Codes& codes) {
  std::array<std::uint8_t, 288> lengths{};
  std::fill(lengths.begin(), lengths.begin() + 144, 8);
  std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
  std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
  std::fill(lengths.begin() + 280, lengths.end(), 8);
  std::array<std::uint8_t, 32> distances{};
  distances.fill(5);
  return codes.literal_length.build(lengths, kLengthExtra, 257) && codes.distance.build(distances, kDistanceExtra);
}

bool read_dynamic_codes(BitReader& in, Codes& codes) {
  const unsigned literal_count = 257 + in.take(5);
  const unsigned distance_count = 1 + in.take(5);
  const unsigned precode_count = 4 + in.take(4);
  if (literal_count > 286 || distance_count > 30) return false;
  std::array<std::uint8_t, 19> precode_lengths{};
  for (unsigned i = 0; i < precode_count; ++i) precode_lengths[kPrecodeOrder[i]] = static_cast<std::uint8_t>(in.take(3));
  HuffmanTable precode;
  if (!precode.build(precode_lengths)) return false;
  std::array<std::uint8_t, 286 + 30> lengths{};
  for (unsigned i = 0; i < literal_count + distance_count;) {
    const std::uint16_t symbol = precode.decode(in);
    if (symbol == kInvalid || in.past_end()) return false;
    if (symbol < 16) {
      lengths[i++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    std::uint8_t value = 0;
    unsigned repeat = 0;
    if (symbol == 16) {
      if (i == 0) return false;
      value = lengths[i - 1];
      repeat = 3 + in.take(2);
    } else {
      repeat = symbol == 17 ? 3 + in.take(3) : 11 + in.take(7);
    }
    if (i + repeat > literal_count + distance_count) return false;
    std::fill_n(lengths.begin() + i, repeat, value);
    i += repeat;
  }
  if (lengths[kEndOfBlock] == 0) return false;
  return codes.literal_length.build(std::span(lengths).first(literal_count), kLengthExtra, 257) &&
         codes.distance.build(std::span(lengths).subspan(literal_count, distance_count), kDistanceExtra);
}

// Walks one compressed block's symbols up to its end-of-block code. A length
// code with its extra bits (at most 15 + 5) and a distance code with its extra
// bits (at most 15 + 13) fit the 56 bits one refill guarantees.
bool skip_symbols(BitReader& in, const Codes& codes) {
  for (;;) {
    in.refill();
    if (in.overrun()) return false;
    const std::uint32_t entry = codes.literal_length.lookup(in.bits());
    if (entry == kInvalidEntry) return false;
    const unsigned symbol = entry & 0x1FF;
    if (symbol == kEndOfBlock) {
      in.drop((entry >> 9) & 0x3F);
      return !in.past_end();
    }
    if (symbol > 285) return false;
    in.drop((entry >> 9) & 0x3F);
    if (symbol < kEndOfBlock) continue;
    in.refill();
    const std::uint32_t distance = codes.distance.lookup(in.bits());
    if (distance == kInvalidEntry || (distance & 0x1FF) >= kDistanceExtra.size()) return false;
    in.drop((distance >> 9) & 0x3F);
    if (in.past_end()) return false;
  }
}

bool skip_stored(BitReader& in, std::size_t size) {
  const std::size_t byte = (in.position() + 7) / 8;
  if (byte + 4 > size) return false;
  in.seek_byte(byte);
  const std::uint32_t length = in.take(16);
  const std::uint32_t inverse = in.take(16);
  if ((length ^ 0xFFFFu) != inverse || byte + 4 + length > size) return false;
  in.seek_byte(byte + 4 + length);
  return true;
}

}  // namespace

std::optional<FinalBlock> find_final_block(std::span<const std::uint8_t> stream) {
  BitReader in(stream);
  Codes fixed;
  Codes dynamic;
  bool fixed_built = false;
  for (;;) {
    const std::size_t header = in.position();
    const bool final_block = in.take(1) != 0;
    const std::uint32_t type = in.take(2);
    bool ok = false;
    if (type == 0) {
      ok = skip_stored(in, stream.size());
    } else if (type == 1) {
      if (!fixed_built) fixed_built = read_fixed_codes(fixed);
      ok = fixed_built && skip_symbols(in, fixed);
    } else if (type == 2) {
      ok = read_dynamic_codes(in, dynamic) && skip_symbols(in, dynamic);
    }
    if (!ok || in.past_end()) return std::nullopt;
    if (final_block) return FinalBlock{header, in.position()};
  }
}

bool end_with_sync_flush(std::vector<std::uint8_t>& stream) {
  const auto final_block = find_final_block(stream);
  if (!final_block) return false;
  stream[final_block->header_bit / 8] &= static_cast<std::uint8_t>(~(1u << (final_block->header_bit % 8)));
  // Clear what follows the last block in its byte: the stored block's three header bits (not final,
  // type 00) and its padding are zeros.
  const std::size_t end = final_block->end_bit;
  if (end % 8 != 0) stream[end / 8] &= static_cast<std::uint8_t>((1u << (end % 8)) - 1);
  stream.resize((end + 3 + 7) / 8);
  constexpr std::array<std::uint8_t, 4> kEmptyStoredBlock = {0x00, 0x00, 0xFF, 0xFF};  // LEN 0, NLEN
  stream.insert(stream.end(), kEmptyStoredBlock.begin(), kEmptyStoredBlock.end());
  return true;
}

std::uint32_t adler32_combine(std::uint32_t adler_a, std::uint32_t adler_b, std::size_t length_b) {
  constexpr std::uint32_t kBase = 65521;
  const auto rem = static_cast<std::uint32_t>(length_b % kBase);
  std::uint32_t sum1 = adler_a & 0xFFFF;
  std::uint32_t sum2 = static_cast<std::uint32_t>((static_cast<std::uint64_t>(rem) * sum1) % kBase);
  sum1 += (adler_b & 0xFFFF) + kBase - 1;
  sum2 += ((adler_a >> 16) & 0xFFFF) + ((adler_b >> 16) & 0xFFFF) + kBase - rem;
  if (sum1 >= kBase) sum1 -= kBase;
  if (sum1 >= kBase) sum1 -= kBase;
  if (sum2 >= (kBase << 1)) sum2 -= (kBase << 1);
  if (sum2 >= kBase) sum2 -= kBase;
  return sum1 | (sum2 << 16);
}

}  // namespace cua::screen
