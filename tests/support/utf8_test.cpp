#include "cua/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oracle.h"

namespace {

struct PythonVerdict {
  bool valid;
  std::string lossy;
};

// Python's strict decoder and its "replace" handler (one U+FFFD per maximal
// invalid subpart, as Unicode recommends).
std::vector<PythonVerdict> python_verdicts(const std::vector<std::string>& inputs) {
  std::string lines;
  for (const auto& in : inputs) lines += oracle::hex_of(oracle::bytes_of(in)) + "\n";
  const auto out = oracle::split_lines(oracle::python(
      "import sys\n"
      "for line in sys.stdin:\n"
      "    b = bytes.fromhex(line.strip())\n"
      "    try:\n"
      "        b.decode('utf-8'); ok = 1\n"
      "    except UnicodeDecodeError:\n"
      "        ok = 0\n"
      "    print(ok, b.decode('utf-8', 'replace').encode('utf-8').hex())\n",
      lines));
  std::vector<PythonVerdict> verdicts;
  for (const auto& line : out) {
    const std::string hex = line.size() > 2 ? line.substr(2) : "";
    std::string lossy;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
      lossy.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    verdicts.push_back({line[0] == '1', lossy});
  }
  return verdicts;
}

TEST(Utf8, ValidityAndReplacementMatchPython) {
  std::vector<std::string> inputs = {
      "", "plain ascii", "caf\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
      "\xC3",                 // truncated two-byte sequence
      "\xE2\x82",             // truncated three-byte sequence
      "\xF0\x9F\x98",         // truncated four-byte sequence
      "\xF0\x9F\x98" "A",     // truncated, then ASCII
      "\x80", "\xBF\xBF",     // lone continuation bytes
      "\xC0\xAF", "\xC1\xBF", // overlong forms
      "\xE0\x80\xAF", "\xF0\x80\x80\xAF",
      "\xED\xA0\x80",         // surrogate
      "\xF4\x90\x80\x80",     // above U+10FFFF
      "\xF5\x80\x80\x80", "\xFF", "\xFE\xFE",
      "a\xE2\x82z\xF0\x9F\x98\x80\xC3",
  };
  // Irregular bytes biased toward the non-ASCII range, to reach combinations
  // the list above does not name.
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    const auto raw = oracle::pattern_bytes(seed % 13, seed);
    std::string s;
    for (const auto b : raw) s.push_back(static_cast<char>(b % 3 == 0 ? (b & 0x7F) : (b | 0x80)));
    inputs.push_back(s);
  }

  const auto expected = python_verdicts(inputs);
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string hex = oracle::hex_of(oracle::bytes_of(inputs[i]));
    EXPECT_EQ(cua::is_valid_utf8(inputs[i]), expected[i].valid) << hex;
    EXPECT_EQ(cua::utf8_lossy(inputs[i]), expected[i].lossy) << hex;
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" \t\n\v\f\rid\r\n ", "id"},
      {"\xC2\x85\xC2\xA0id\xE1\x9A\x80", "id"},                  // NEL, no-break space, Ogham space
      {"\xE2\x80\x80\xE2\x80\x8Aid\xE2\x80\xA8\xE2\x80\xA9", "id"},  // en quad, hair space, separators
      {"\xE2\x80\xAF" "a b\xE2\x81\x9F\xE3\x80\x80", "a b"},       // inner space kept
      {"\xE2\x80\x8Bid\xE2\x80\x8B", "\xE2\x80\x8Bid\xE2\x80\x8B"},  // zero width space is not white space
      {"\xA0id\xC2", "\xA0id\xC2"},                                // stray bytes are text
      {" \xE3\x80\x80 ", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cua::trim_white_space(in), out) << in;
}

}  // namespace
