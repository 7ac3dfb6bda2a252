/*
 * Checks SipHash-1-3 against Python's hash() and BLAKE3 against the b3sum program, both in one
 * call and fed in pieces. Python gets all inputs of a test in one process, while b3sum runs once
 * per input on a temporary file. The tests that feed pieces need no outside program: they take the
 * one-call digest as the reference, which the other tests have compared with the outside tools.
 */
#include "cua/hashes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oracle.h"

namespace {

using oracle::bytes_of;
using oracle::pattern_bytes;

// Python 3.11 hashes bytes with SipHash-1-3 under a zero key when PYTHONHASHSEED=0
// (as a signed 64-bit value; the empty string is special-cased to 0 there).
std::vector<std::int64_t> python_hashes(const std::vector<std::vector<std::uint8_t>>& inputs) {
  std::string lines;
  for (const auto& in : inputs) lines += oracle::hex_of(in) + "\n";
  const std::string out = oracle::python(
      "import sys\n"
      "for line in sys.stdin: print(hash(bytes.fromhex(line.strip())))\n",
      lines);
  std::vector<std::int64_t> hashes;
  // Python prints signed values, so a line may be negative.
  for (const auto& line : oracle::split_lines(out)) hashes.push_back(std::stoll(line));
  return hashes;
}

TEST(SipHash13, MatchesPythonForEveryLengthUpTo70) {
  std::vector<std::vector<std::uint8_t>> inputs;
  // Starts at 1 because Python's answer for empty input is not the SipHash digest. The range
  // covers every remainder modulo the 8-byte word, with and without full words before it.
  for (std::size_t n = 1; n <= 70; ++n) inputs.push_back(pattern_bytes(n, static_cast<std::uint32_t>(n)));
  const std::string text = "The quick brown fox jumps over the lazy dog";
  inputs.emplace_back(text.begin(), text.end());
  inputs.emplace_back(std::vector<std::uint8_t>(16, 0xFF));

  const auto expected = python_hashes(inputs);
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // The digest is unsigned; the cast keeps its bits and gives Python's signed reading, so
    // 0xFFFFFFFFFFFFFFFE compares as -2.
    EXPECT_EQ(static_cast<std::int64_t>(cua::siphash13(inputs[i])), expected[i])
        << "input of " << inputs[i].size() << " bytes";
  }
}

TEST(SipHash13, EmptyInputIsTheZeroKeyDigest) {
  // Reference value of SipHash-1-3, zero key, empty message (Python maps it to 0).
  EXPECT_EQ(cua::siphash13({}), 0xd1fba762150c532cULL);
  EXPECT_EQ(cua::SipHasher13().finish(), cua::SipHasher13(0, 0).finish());
}

TEST(SipHash13, PiecesGiveTheSameDigestAsOnePiece) {
  const auto data = pattern_bytes(1000, 7);
  const std::uint64_t whole = cua::siphash13(data);
  // Piece sizes, repeated until the data runs out. {8, 8, 8} stays on word boundaries and {7, 9,
  // 15, 17} leaves partial words; {0, 999} writes 0, 999, 0 and finally 1 byte.
  const std::vector<std::vector<std::size_t>> splits = {
      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, {7, 9, 15, 17}, {8, 8, 8}, {0, 999}, {333, 1, 1, 64}};
  for (const auto& split : splits) {
    cua::SipHasher13 h;
    std::size_t pos = 0;
    for (std::size_t i = 0; pos < data.size(); ++i) {
      // The last piece is cut to what is left, so the pieces always add up to the whole input.
      const std::size_t n = std::min(split[i % split.size()], data.size() - pos);
      h.write(std::span(data).subspan(pos, n));
      pos += n;
    }
    EXPECT_EQ(h.finish(), whole);
  }
  // finish() does not disturb the state: more data can follow.
  cua::SipHasher13 h;
  // 500 is 62 * 8 + 4, so finish() is called while four bytes of an unfinished word are pending.
  h.write(std::span(data).first(500));
  (void)h.finish();
  h.write(std::span(data).subspan(500));
  EXPECT_EQ(h.finish(), whole);
}

TEST(SipHash13, FingerprintOfNumbersAndBytesMatchesPython) {
  // A revision-style fingerprint: u64 LE, a length as u64 LE, then the bytes.
  const auto png = pattern_bytes(37, 99);
  cua::SipHasher13 h;
  h.write_u64_le(0x0102030405060708ULL);
  h.write_u64_le(png.size());
  h.write(png);
  h.write(std::string_view("\xff", 1));

  // The same message written out by hand: the first number with its lowest byte first, then the
  // length 37 in eight bytes.
  std::vector<std::uint8_t> flat = {8, 7, 6, 5, 4, 3, 2, 1, 37, 0, 0, 0, 0, 0, 0, 0};
  flat.insert(flat.end(), png.begin(), png.end());
  flat.push_back(0xFF);
  const auto expected = python_hashes({flat});
  ASSERT_EQ(expected.size(), 1U);
  EXPECT_EQ(static_cast<std::int64_t>(h.finish()), expected[0]);
}

// ------------------------------------------------------------------ BLAKE3

std::string b3sum(const std::vector<std::uint8_t>& data, const std::string& key = {}) {
  testlib::TempDir dir;
  const std::string file = dir.path() + "/input";
  oracle::write_file(file, data);
  testlib::RunOptions options;
  std::vector<std::string> args = {"--no-names", file};
  // In keyed mode b3sum reads the key from standard input, which is why the data is passed as a
  // file. An empty key selects the default mode.
  if (!key.empty()) {
    args.insert(args.begin(), "--keyed");
    options.stdin_data = key;
  }
  const auto result = testlib::run("/usr/bin/b3sum", args, options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out.substr(0, result.out.find('\n'));
}

// BLAKE3 works in 64-byte blocks and 1024-byte chunks: 1024 fills one chunk, 1025 is the first
// length that needs a second, and 100000 takes 98.
const std::vector<std::size_t> kBlakeLengths = {0, 1, 64, 1024, 1025, 100000};

std::array<std::uint8_t, 32> test_key() {
  std::array<std::uint8_t, 32> key{};
  // The bytes run from 0xA0 to 0xBF without repeats, so a misplaced key byte would change the
  // digest.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  return key;
}

TEST(Blake3, DefaultModeMatchesB3sum) {
  for (const std::size_t n : kBlakeLengths) {
    const auto data = pattern_bytes(n, 3);
    EXPECT_EQ(oracle::hex_of(cua::blake3(data)), b3sum(data)) << n << " bytes";
  }
}

TEST(Blake3, KeyedModeMatchesB3sum) {
  const auto key = test_key();
  const std::string key_text(key.begin(), key.end());
  for (const std::size_t n : kBlakeLengths) {
    const auto data = pattern_bytes(n, 4);
    const auto keyed = cua::blake3_keyed(key, data);
    EXPECT_EQ(oracle::hex_of(keyed), b3sum(data, key_text)) << n << " bytes";
    EXPECT_NE(keyed, cua::blake3(data));
  }
}

TEST(Blake3, EmptyInputIsThePublishedDigest) {
  EXPECT_EQ(oracle::hex_of(cua::blake3({})),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(Blake3, PiecesGiveTheSameDigestAsOnePiece) {
  const auto data = pattern_bytes(100000, 5);
  const auto key = test_key();
  for (const bool keyed : {false, true}) {
    const auto whole = keyed ? cua::blake3_keyed(key, data) : cua::blake3(data);
    cua::Blake3Hasher h = keyed ? cua::Blake3Hasher(key) : cua::Blake3Hasher();
    // Sizes just below, at and above a block and a chunk, so updates end on both sides of each
    // boundary.
    const std::size_t pieces[] = {1, 63, 64, 65, 1023, 1024, 1025, 4096, 31};
    std::size_t pos = 0;
    for (std::size_t i = 0; pos < data.size(); ++i) {
      const std::size_t n = std::min(pieces[i % std::size(pieces)], data.size() - pos);
      h.update(std::span(data).subspan(pos, n));
      pos += n;
    }
    EXPECT_EQ(h.finalize(), whole);
    EXPECT_EQ(h.finalize(), whole) << "finalize must not change the state";
  }
}

TEST(Blake3, NumbersAndStringsFeedTheirBytes) {
  cua::Blake3Hasher h;
  h.update_u64_le(0);
  // The number 0 must still feed all eight of its bytes.
  EXPECT_EQ(h.finalize(), cua::blake3(std::vector<std::uint8_t>(8, 0)));

  cua::Blake3Hasher moved;
  moved.update(std::string_view("abc"));
  moved.update_u64_le(0x1122334455667788ULL);
  // The move happens with 11 bytes already fed, so the target has to take over the unfinished
  // state, not just the mode.
  cua::Blake3Hasher target = std::move(moved);
  const std::vector<std::uint8_t> flat = {'a', 'b', 'c', 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(target.finalize(), cua::blake3(flat));
}

}  // namespace
