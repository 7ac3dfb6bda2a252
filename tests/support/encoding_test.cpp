/*
 * Checks base64 and hex conversion against fixed strings and, for generated inputs, against
 * Python's base64 module. The comparison with Python sends every input as one line of hex to a
 * single process and matches the answers by index. Decoders return an optional, so a rejected text
 * (nullopt) stays distinct from a valid empty result.
 */
#include "cua/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "oracle.h"

namespace {

using oracle::bytes_of;
using oracle::pattern_bytes;

std::vector<std::uint8_t> vec(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(cua::base64_encode(bytes_of(plain)), encoded);
    EXPECT_EQ(cua::base64_decode(encoded), vec(plain)) << encoded;
  }
}

TEST(Base64, MatchesPythonAndRoundTrips) {
  std::vector<std::vector<std::uint8_t>> inputs;
  for (std::size_t n = 0; n <= 40; ++n) inputs.push_back(pattern_bytes(n, static_cast<std::uint32_t>(n) + 11));
  // 100001 is 3 * 33333 + 2, so this long input ends in a two-byte group and a single '='.
  inputs.push_back(pattern_bytes(100001, 1));
  std::vector<std::uint8_t> all_values(256);
  for (std::size_t i = 0; i < 256; ++i) all_values[i] = static_cast<std::uint8_t>(i);
  inputs.push_back(all_values);

  std::string lines;
  // An empty input becomes a blank line, which Python answers with a blank line, so answer i still
  // belongs to input i.
  for (const auto& in : inputs) lines += oracle::hex_of(in) + "\n";
  const auto expected = oracle::split_lines(oracle::python(
      "import sys, base64\n"
      "for line in sys.stdin: print(base64.b64encode(bytes.fromhex(line.strip())).decode())\n",
      lines));
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string encoded = cua::base64_encode(inputs[i]);
    EXPECT_EQ(encoded, expected[i]) << inputs[i].size() << " bytes";
    // Each started group of three bytes takes four characters: 4 bytes give 4 * (6 / 3) = 8.
    EXPECT_EQ(encoded.size(), 4 * ((inputs[i].size() + 2) / 3));
    EXPECT_EQ(cua::base64_decode(encoded), inputs[i]) << inputs[i].size() << " bytes";
  }
}

TEST(Base64, AppendKeepsWhatIsAlreadyThere) {
  std::string url = "data:image/png;base64,";
  cua::base64_encode_append(url, bytes_of("\x89PNG"));
  EXPECT_EQ(url, "data:image/png;base64,iVBORw==");
  std::string empty_url = "data:image/png;base64,";
  cua::base64_encode_append(empty_url, {});
  EXPECT_EQ(empty_url, "data:image/png;base64,");
}

TEST(Base64, DecodeRejectsAnythingButCanonicalPaddedText) {
  // In "Zh==" the 'h' is 33, binary 100001. The single byte uses just its top two bits, so the low
  // 0001 would be lost unnoticed, while 'g' (100000) loses nothing.
  const char* bad[] = {
      "Zg",         // unpadded
      "Zg=",        // length not a multiple of 4
      "Zg==Zg==",   // padding in the middle
      "Zm9v\n",     // line break
      "Zm 9v",      // space
      "Zm9v!A==",   // character outside the alphabet
      "-_==",       // URL-safe alphabet
      "====",       // padding only
      "Z===",       // three padding characters
      "Zh==",       // non-zero unused bits ("Zg==" is canonical)
      "Zm9=",       // non-zero unused bits ("Zm8=" is canonical)
      "Zm=v",       // padding before data
  };
  for (const char* text : bad) EXPECT_EQ(cua::base64_decode(text), std::nullopt) << text;
}

TEST(Hex, EncodesLowercaseHighNibbleFirst) {
  EXPECT_EQ(cua::hex_encode({}), "");
  const std::vector<std::uint8_t> bytes = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
  EXPECT_EQ(cua::hex_encode(bytes), "00017f80abff");
}

TEST(Hex, DecodesEitherCaseAndRejectsMalformedText) {
  const std::vector<std::uint8_t> bytes = {0xde, 0xad, 0xbe, 0xef};
  EXPECT_EQ(cua::hex_decode("deadbeef"), bytes);
  EXPECT_EQ(cua::hex_decode("DEADBEEF"), bytes);
  EXPECT_EQ(cua::hex_decode(""), std::vector<std::uint8_t>{});
  // "abc" and " 01" have an odd length; the others are even, so they can be rejected just by
  // looking at the characters.
  for (const char* text : {"abc", "0g", "-1", " 01", "0x01", "zz"}) {
    EXPECT_EQ(cua::hex_decode(text), std::nullopt) << text;
  }
  const auto random = pattern_bytes(64, 9);
  EXPECT_EQ(cua::hex_decode(cua::hex_encode(random)), random);
}

}  // namespace
