/*
 * Checks the RFC 3339 parser, which gives whole seconds since 2001-01-01 UTC or nullopt, and the
 * elapsed-milliseconds helper. Python's datetime supplies the expected results for valid times and
 * confirms that impossible ones are impossible. Text outside the grammar and leap seconds are
 * compared with fixed expectations instead, because the Python script accepts any separator
 * character and datetime refuses second 60.
 */
#include "cua/time.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oracle.h"

namespace {

// Python's datetime computes the expected seconds since 2001-01-01 UTC. It reads
// at most microseconds, so the fraction is split off and added exactly
// (int() of a Fraction truncates toward zero); "t" and "z" are upper-cased first.
// Prints "invalid" when datetime refuses the date or time.
const char* kPythonReference = R"(
import sys, re
from datetime import datetime, timezone
from fractions import Fraction
REF = datetime(2001, 1, 1, tzinfo=timezone.utc)
for line in sys.stdin:
    s = line.rstrip('\n')
    m = re.fullmatch(r'(.{10}).(.{8})(?:\.(\d+))?(.*)', s)
    try:
        dt = datetime.fromisoformat(m.group(1) + 'T' + m.group(2) + m.group(4).upper())
    except ValueError:
        print('invalid')
        continue
    d = dt - REF
    frac = Fraction(int(m.group(3)), 10 ** len(m.group(3))) if m.group(3) else 0
    print(int(d.days * 86400 + d.seconds + frac))
)";

std::vector<std::string> python_reference(const std::vector<std::string>& texts) {
  // Each text takes one line and gets one line back, "invalid" included, so results match by index
  // as long as no text contains a line break.
  std::string input;
  for (const auto& t : texts) input += t + "\n";
  return oracle::split_lines(oracle::python(kPythonReference, input));
}

TEST(Rfc3339, MatchesPythonDatetime) {
  // An offset is subtracted to reach UTC: 01:00:00+01:00 and 19:00:00-05:00 on the day before are
  // both the reference instant, 0. The years 2000 and 2400 are divisible by 400 and so have a 29
  // February.
  const std::vector<std::string> cases = {
      "2001-01-01T00:00:00Z",
      "1970-01-01T00:00:00Z",
      "2024-05-01T10:20:30.5+02:00",
      "2024-05-01t10:20:30z",
      "2000-12-31T23:59:59.5Z",            // -0.5 s truncates to 0
      "2000-12-31T23:59:59.000Z",          // a zero fraction changes nothing
      "2000-12-31T23:59:58.999999999999Z", // more digits than microseconds
      "2001-01-01T00:00:00.999Z",
      "2001-01-01T00:00:01.000000001Z",
      "2001-01-01T01:00:00+01:00",
      "2000-12-31T19:00:00-05:00",
      "2001-01-01T00:00:00-00:00",
      "2024-12-31T23:59:59+23:59",
      "1969-12-31T23:59:59.9-23:59",
      "2000-02-29T12:00:00Z",
      "2400-02-29T00:00:00Z",
      "1900-03-01T00:00:00Z",
      "0001-01-01T00:00:00Z",
      "9999-12-31T23:59:59.999999Z",
      "2023-10-15T08:30:12.123456Z",
  };
  const auto expected = python_reference(cases);
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto got = cua::parse_rfc3339_reference_seconds(cases[i]);
    // Stops the test before an empty result is dereferenced below.
    ASSERT_TRUE(got.has_value()) << cases[i];
    EXPECT_EQ(std::to_string(*got), expected[i]) << cases[i];
  }
}

TEST(Rfc3339, KnownValues) {
  EXPECT_EQ(cua::parse_rfc3339_reference_seconds("2001-01-01T00:00:00Z"), 0);
  // 1970 lies before the reference date, hence the minus sign.
  EXPECT_EQ(cua::parse_rfc3339_reference_seconds("1970-01-01T00:00:00Z"), -cua::kUnixToReferenceSeconds);
  EXPECT_EQ(cua::parse_rfc3339_reference_seconds("2000-12-31T23:59:59.5Z"), 0);
  // This is -2 + 0.5 = -1.5, which truncates toward zero to -1; rounding down would give -2.
  EXPECT_EQ(cua::parse_rfc3339_reference_seconds("2000-12-31T23:59:58.5Z"), -1);
}

TEST(Rfc3339, ImpossibleDatesAndTimesAreRejectedLikePython) {
  // 1900 is divisible by 100 but not by 400, so it has no 29 February. Second 61 is refused
  // although 60 is accepted as a leap second.
  const std::vector<std::string> cases = {
      "2001-13-01T00:00:00Z", "2001-00-10T00:00:00Z", "2001-02-30T00:00:00Z",
      "2001-02-29T00:00:00Z", "1900-02-29T00:00:00Z", "2001-04-31T00:00:00Z",
      "2001-01-00T00:00:00Z", "2001-01-01T24:00:00Z", "2001-01-01T00:60:00Z",
      "2001-01-01T00:00:61Z",
  };
  const auto python = python_reference(cases);
  ASSERT_EQ(python.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Also guards the list itself: a case that Python accepts does not belong here.
    EXPECT_EQ(python[i], "invalid") << cases[i];
    EXPECT_EQ(cua::parse_rfc3339_reference_seconds(cases[i]), std::nullopt) << cases[i];
  }
}

TEST(Rfc3339, TextOutsideTheGrammarIsRejected) {
  // Most of these differ from a valid text in one detail, so each points to a single rule of the
  // grammar.
  const char* cases[] = {
      "",
      "2001-01-01",                    // date only
      "2001-01-01T00:00:00",           // no offset
      "2001-01-01T00:00Z",             // no seconds
      "2001-01-01 00:00:00Z",          // space separator
      "20010101T000000Z",              // basic format
      "2001-1-01T00:00:00Z",           // short month
      "+2001-01-01T00:00:00Z",         // signed year
      "2001-01-01T0a:00:00Z",
      "2001-01-01T00:00:00.Z",         // empty fraction
      "2001-01-01T00:00:00,5Z",        // comma fraction
      "2001-01-01T00:00:00+0100",      // offset without colon
      "2001-01-01T00:00:00+01",        // offset without minutes
      "2001-01-01T00:00:00+24:00",     // offset hour out of range
      "2001-01-01T00:00:00+01:60",     // offset minute out of range
      " 2001-01-01T00:00:00Z",         // surrounding space
      "2001-01-01T00:00:00Z ",
      "2001-01-01T00:00:00ZZ",
      "2001-01-01T00:00:00Z\n",
  };
  for (const char* text : cases) {
    EXPECT_EQ(cua::parse_rfc3339_reference_seconds(text), std::nullopt) << '"' << text << '"';
  }
}

TEST(Rfc3339, LeapSecondCountsAsTheLastSecondOfItsMinute) {
  // Second 60 gets no number of its own, so it shares the value of second 59.
  EXPECT_EQ(cua::parse_rfc3339_reference_seconds("2016-12-31T23:59:60Z"),
            cua::parse_rfc3339_reference_seconds("2016-12-31T23:59:59Z"));
  // Before 2001 the fraction shows in the result: -n + 0.5 truncates to -n + 1, so dropping the .5
  // after a leap second would come out one second lower.
  EXPECT_EQ(cua::parse_rfc3339_reference_seconds("1998-12-31T23:59:60.5Z"),
            cua::parse_rfc3339_reference_seconds("1998-12-31T23:59:59.5Z"));
}

TEST(ElapsedMs, CountsWholeMillisecondsAndNeverGoesNegative) {
  // Setting the start in the past gives a known minimum without sleeping.
  const auto start = cua::MonotonicClock::now() - std::chrono::milliseconds(1500);
  const std::uint64_t ms = cua::elapsed_ms(start);
  EXPECT_GE(ms, 1500U);
  // Leaves a full minute for a slow or suspended machine between the two clock readings.
  EXPECT_LT(ms, 61500U);
  // The start is an hour ahead. The result is unsigned, so a negative difference would wrap to a
  // huge number if it were not held at 0.
  EXPECT_EQ(cua::elapsed_ms(cua::MonotonicClock::now() + std::chrono::hours(1)), 0U);
}

}  // namespace
