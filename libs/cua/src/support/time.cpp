#include "cua/time.h"

namespace cua {
namespace {

// Reads exactly `n` decimal digits at text[pos]; -1 when they are not all digits.
int digits(std::string_view text, std::size_t pos, std::size_t n) {
  if (pos + n > text.size()) return -1;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

// Grammar (RFC 3339 section 5.6), nothing before or after:
//   YYYY-MM-DD ("T" / "t") hh:mm:ss ["." 1*DIGIT] ("Z" / "z" / ("+" / "-") hh:mm)
// A leap second (ss = 60) is accepted and counted as second 59 of its minute.
std::optional<std::int64_t> parse_rfc3339_reference_seconds(std::string_view text) {
  const int year = digits(text, 0, 4);
  if (year < 0 || text.size() < 20 || text[4] != '-') return std::nullopt;
  const int month = digits(text, 5, 2);
  if (month < 1 || month > 12 || text[7] != '-') return std::nullopt;
  const int day = digits(text, 8, 2);
  if (day < 1 || day > days_in_month(year, month)) return std::nullopt;
  if (text[10] != 'T' && text[10] != 't') return std::nullopt;
  const int hour = digits(text, 11, 2);
  if (hour < 0 || hour > 23 || text[13] != ':') return std::nullopt;
  const int minute = digits(text, 14, 2);
  if (minute < 0 || minute > 59 || text[16] != ':') return std::nullopt;
  int second = digits(text, 17, 2);
  if (second < 0 || second > 60) return std::nullopt;
  if (second == 60) second = 59;

  std::size_t pos = 19;
  bool fraction_nonzero = false;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (text[pos] != '0') fraction_nonzero = true;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }

  if (pos >= text.size()) return std::nullopt;
  std::int64_t offset = 0;
  const char zone = text[pos];
  if (zone == 'Z' || zone == 'z') {
    ++pos;
  } else if (zone == '+' || zone == '-') {
    const int oh = digits(text, pos + 1, 2);
    if (oh < 0 || oh > 23 || pos + 3 >= text.size() || text[pos + 3] != ':') return std::nullopt;
    const int om = digits(text, pos + 4, 2);
    if (om < 0 || om > 59) return std::nullopt;
    offset = (zone == '+' ? 1 : -1) * (static_cast<std::int64_t>(oh) * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  const std::int64_t unix_seconds =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  std::int64_t seconds = unix_seconds - kUnixToReferenceSeconds;
  // The instant is seconds + fraction with 0 <= fraction < 1: truncating toward
  // zero moves a negative value with a fraction up by one.
  if (fraction_nonzero && seconds < 0) seconds += 1;
  return seconds;
}

std::uint64_t elapsed_ms(Instant start) {
  const auto now = MonotonicClock::now();
  if (now <= start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

}  // namespace cua
