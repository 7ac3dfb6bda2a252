/*
 * Checks the JSON layer by its exact output and exact error texts. Writer appends compact text to
 * a string the caller owns. For reading, read_record splits a record into the raw text of its
 * named members without converting them, and the typed readers then turn such raw text into a
 * value or an error message. Arrays of 600 elements with one odd element at changing positions
 * cover both reading steps on long input.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "cua/json.h"

namespace {

using cua::json::Writer;

std::string written_string(std::string_view s) {
  std::string out;
  cua::json::append_string(out, s);
  return out;
}

TEST(JsonWriter, EscapesFollowTheRecordRules) {
  struct Case {
    std::string in, out;
  };
  // Characters with a short escape use it, other characters below 0x20 become a six-character
  // escape with lowercase digits, and 0x7f, the slash and UTF-8 bytes pass through. The length 3
  // is given because that string starts with a zero byte, where a plain literal would end.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b", R"("\u000b")"},
      {"\x7f/", "\"\x7f/\""},
      {"caf\xc3\xa9 \xe7\xbb\x88\xe7\xab\xaf", "\"caf\xc3\xa9 \xe7\xbb\x88\xe7\xab\xaf\""},
  };
  for (const auto& c : cases) EXPECT_EQ(written_string(c.in), c.out) << c.out;
}

TEST(JsonWriter, WritesCompactStructuresWithCommas) {
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("a");
  w.begin_array();
  // The largest 64-bit value, which neither a signed integer nor a double can hold exactly.
  w.uint(18446744073709551615ULL);
  w.integer(-5);
  w.null();
  w.boolean(false);
  w.end_array();
  w.key("b");
  w.begin_object();
  w.end_object();
  w.key("c");
  w.bytes(std::array<std::uint8_t, 5>{0, 9, 10, 255, 100});
  w.key("d");
  w.bytes({});
  w.end_object();
  EXPECT_EQ(out, R"({"a":[18446744073709551615,-5,null,false],"b":{},"c":[0,9,10,255,100],"d":[]})");
}

TEST(JsonWriter, GenericValuesHaveAscendingKeys) {
  const auto v = nlohmann::json::parse(R"({"zeta":1,"Alpha":{"b":[1,"\u0001"],"a":null},"alpha":true})");
  // Keys are ordered by byte value, so Alpha comes before alpha and alpha before zeta, and the
  // inner object is sorted as well.
  EXPECT_EQ(cua::json::dump(v), R"({"Alpha":{"a":null,"b":[1,"\u0001"]},"alpha":true,"zeta":1})");
}

// The order counts: it is the index of each member in the result and the position expected in the
// array form.
constexpr std::array<std::string_view, 3> kNames = {"a", "b", "c"};

TEST(JsonRecord, ReadsObjectMembersByNameAndIgnoresUnknown) {
  const std::string text = R"( {"c": [1, {"x": 2}], "zz": {"deep": [true]}, "a":"s\"t"} )";
  auto members = cua::json::read_record(text, kNames);
  ASSERT_TRUE(members) << members.error();
  ASSERT_EQ(members->size(), 3u);
  // A member is the untouched source text, with its quotes, escapes and inner spaces. One that is
  // absent is an empty optional, whereas a JSON null that is present comes back as the text null.
  EXPECT_EQ(*(*members)[0], R"("s\"t")");
  EXPECT_FALSE((*members)[1]);
  EXPECT_EQ(*(*members)[2], R"([1, {"x": 2}])");
}

TEST(JsonRecord, ReadsArrayFormInDeclarationOrder) {
  auto members = cua::json::read_record(R"([1,"two",null])", kNames);
  ASSERT_TRUE(members) << members.error();
  EXPECT_EQ(*(*members)[0], "1");
  EXPECT_EQ(*(*members)[1], R"("two")");
  EXPECT_EQ(*(*members)[2], "null");
  // Every member is there: neither fewer nor more elements.
  EXPECT_EQ(cua::json::read_record(R"([1,"two"])", kNames).error(), "invalid length 2, expected a record with 3 elements");
  EXPECT_EQ(cua::json::read_record("[1,2,3,4]", kNames).error(), "invalid length 4, expected a record with 3 elements");
}

TEST(JsonRecord, RejectsMalformedInput) {
  struct Case {
    std::string text, message;
  };
  // Several faults sit in a member x, which is not in kNames: a member that is dropped must still
  // be valid JSON.
  const Case cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"a":1} {})", "trailing characters"},
      {R"({"a":1}x)", "trailing characters"},
      {"", "EOF while parsing a value"},
      {R"({"a":1)", "EOF while parsing an object"},
      {R"({"a":tru})", "expected value"},
      {R"({"x":[1,2,]})", "expected value"},
      {R"({"x":01})", "invalid number"},
      {R"({"x":"\q"})", "invalid escape"},
      {"{\"x\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"{\"x\":\"\xff\"}", "invalid unicode code point"},
      {"5", "invalid type: integer `5`, expected a record"},
  };
  for (const auto& c : cases) {
    auto r = cua::json::read_record(c.text, kNames);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

TEST(JsonRecord, LimitsNestingEvenInIgnoredMembers) {
  // The object is one level and the brackets supply the rest: nested(128) is the object around 127
  // arrays and passes, nested(129) has one array more and fails.
  const auto nested = [](int depth) {
    return R"({"x":)" + std::string(static_cast<std::size_t>(depth - 1), '[') +
           std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
  };
  EXPECT_TRUE(cua::json::read_record(nested(128), kNames));
  auto deep = cua::json::read_record(nested(129), kNames);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "recursion limit exceeded");
  EXPECT_FALSE(cua::json::parse(std::string(100000, '[')));
}

TEST(JsonGenericValues, NumbersBeyondDoubleAreAnErrorValue) {
  // A double ends near 1.8e308, so these numbers are valid JSON that would overflow; the parser
  // must return an error and not an infinity.
  for (const char* text : {"1e999", R"({"controls":[-1e400]})"}) {
    const auto value = cua::json::parse(text);
    ASSERT_FALSE(value) << text;
    EXPECT_EQ(value.error(), "number out of range");
  }
  EXPECT_EQ(cua::json::parse("[1e308]")->at(0).get<double>(), 1e308);
}

TEST(JsonTypedReaders, DescribeWrongTypesAndRanges) {
  struct Case {
    std::string raw;
    std::string u32_error;  // empty: accepted
  };
  // An integer out of range is an invalid value, anything else an invalid type. 4294967296 is
  // 2^32, one past the end, and 1e3 counts as floating point by its spelling although it equals
  // 1000.
  const Case cases[] = {
      {"0", ""},
      {"4294967295", ""},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"1.5", "invalid type: floating point `1.5`, expected u32"},
      {"1e3", "invalid type: floating point `1e3`, expected u32"},
      {R"("7")", R"(invalid type: string "7", expected u32)"},
      {"null", "invalid type: null, expected u32"},
      {"true", "invalid type: boolean `true`, expected u32"},
      {"[]", "invalid type: sequence, expected u32"},
      {"{}", "invalid type: map, expected u32"},
  };
  for (const auto& c : cases) {
    auto v = cua::json::read_u32(c.raw);
    if (c.u32_error.empty()) {
      EXPECT_TRUE(v) << c.raw;
    } else {
      ASSERT_FALSE(v) << c.raw;
      EXPECT_EQ(v.error(), c.u32_error);
    }
  }
  // The digits alone, 9223372036854775808, do not fit a signed 64-bit integer, so the sign has to
  // be taken into account before the range is judged.
  EXPECT_EQ(*cua::json::read_i64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*cua::json::read_i32("-2147483648"), INT32_MIN);
  EXPECT_FALSE(cua::json::read_i32("2147483648"));
}

TEST(JsonTypedReaders, UnescapesStrings) {
  EXPECT_EQ(*cua::json::read_string(R"("a\"\\\/\b\f\n\r\t")"), "a\"\\/\b\f\n\r\t");
  // The last two escapes are a surrogate pair: 0x10000 + (0x3d << 10) + 0x200 is 0x1f600, four
  // bytes in UTF-8. A half without its partner is refused below.
  EXPECT_EQ(*cua::json::read_string(R"("\u00e9\u7ec8\ud83d\ude00")"), "\xc3\xa9\xe7\xbb\x88\xf0\x9f\x98\x80");
  EXPECT_FALSE(cua::json::read_string(R"("\udc00")"));
  EXPECT_FALSE(cua::json::read_string(R"("\ud800x")"));
  EXPECT_FALSE(cua::json::read_string("5"));
}

TEST(JsonTypedReaders, ReadsByteArrays) {
  struct Case {
    std::string raw;
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  const Case cases[] = {
      {"[]", {}, ""},
      {"[ ]", {}, ""},
      {"[0,1,255,10,99,100]", {0, 1, 255, 10, 99, 100}, ""},
      {"[ 1 , 2 ,3 ]", {1, 2, 3}, ""},
      {"[256]", {}, "invalid value: integer `256`, expected u8"},
      {"[1,1000]", {}, "invalid value: integer `1000`, expected u8"},
      {"[-1]", {}, "invalid value: integer `-1`, expected u8"},
      {"[1.0]", {}, "invalid type: floating point `1.0`, expected u8"},
      {R"(["a"])", {}, R"(invalid type: string "a", expected u8)"},
      {"[01]", {}, "invalid number"},
      {"[1,]", {}, "expected value"},
      {"null", {}, "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto v = cua::json::read_bytes(c.raw);
    if (c.error.empty()) {
      ASSERT_TRUE(v) << c.raw << ": " << v.error();
      EXPECT_EQ(*v, c.bytes) << c.raw;
    } else {
      ASSERT_FALSE(v) << c.raw;
      EXPECT_EQ(v.error(), c.error) << c.raw;
    }
  }
}

TEST(JsonTypedReaders, ByteArraysRoundTripThroughTheWriter) {
  std::vector<std::uint8_t> all(512);
  // 7 has no factor in common with 256, so the 512 elements run through every byte value twice,
  // mixing one, two and three digits.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 7);
  std::string out;
  Writer(out).bytes(all);
  EXPECT_EQ(*cua::json::read_bytes(out), all);
}

}  // namespace

namespace {

// Long arrays go through the block readers; a defect anywhere must still be
// found and named, and valid spellings anywhere must still be accepted.
std::string long_array_with(std::size_t at, const std::string& element) {
  // The filler runs 0, 37, 74, 111, 148 and so on, so the numbers differ in width. An empty
  // element leaves a missing value: a comma right after the opening bracket at 0, a comma right
  // before the closing one at 599.
  std::string text = "[";
  for (std::size_t i = 0; i < 600; ++i) {
    if (i) text += ',';
    text += i == at ? element : std::to_string((i * 37) % 256);
  }
  return text + "]";
}

TEST(JsonTypedReaders, LongByteArraysFindDefectsAnywhere) {
  struct Case {
    std::string element, error;
  };
  const Case cases[] = {
      {"256", "invalid value: integer `256`, expected u8"},
      {"1000", "invalid value: integer `1000`, expected u8"},
      {"07", "invalid number"},
      {"", "expected value"},
      {"-3", "invalid value: integer `-3`, expected u8"},
      {"2.5", "invalid type: floating point `2.5`, expected u8"},
  };
  for (const std::size_t at : {0u, 1u, 17u, 100u, 333u, 598u, 599u}) {
    for (const auto& c : cases) {
      auto bytes = cua::json::read_bytes(long_array_with(at, c.element));
      ASSERT_FALSE(bytes) << at << " " << c.element;
      EXPECT_EQ(bytes.error(), c.error) << at << " " << c.element;
    }
    for (const std::string ok : {"0", " 5", "5 ", "\n9\t"}) {
      auto bytes = cua::json::read_bytes(long_array_with(at, ok));
      ASSERT_TRUE(bytes) << at << " '" << ok << "': " << bytes.error();
      // stoi skips leading white space and stops at the first character that is no digit, so "5 "
      // gives 5.
      EXPECT_EQ((*bytes)[at], std::stoi(ok));
      EXPECT_EQ(bytes->size(), 600u);
    }
  }
}

TEST(JsonRecord, LongIntegerArraysAreFullyChecked) {
  // x is not in kName, so the array is skipped and not converted: 123456789 and -1 pass though
  // they are no bytes, while broken number spellings still fail.
  static constexpr std::array<std::string_view, 1> kName = {"n"};
  for (const std::size_t at : {0u, 50u, 333u, 599u}) {
    for (const std::string bad : {"07", "", "1.", "1e"}) {
      EXPECT_FALSE(cua::json::read_record(R"({"x":)" + long_array_with(at, bad) + "}", kName)) << at << bad;
    }
    for (const std::string good : {"123456789", "-1", "1.5e3", "0"}) {
      EXPECT_TRUE(cua::json::read_record(R"({"x":)" + long_array_with(at, good) + "}", kName)) << at << good;
    }
  }
}

}  // namespace
