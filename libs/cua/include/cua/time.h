// Date-time parsing and the clocks the system uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace cua {

// Seconds between 1970-01-01 and 2001-01-01 (the reference date of usage dates).
inline constexpr std::int64_t kUnixToReferenceSeconds = 978307200;

// RFC 3339 date-time ("2024-05-01T10:20:30.5+02:00", "T" or "t" between date
// and time, "Z" or "z" offsets, optional fraction of any length) as whole
// seconds since 2001-01-01 00:00:00 UTC, truncated toward zero (so
// "2000-12-31T23:59:59.5Z" gives 0). A leap second (":60") counts as the last
// second of its minute. Nothing for text that is not such a date-time,
// including impossible dates and surrounding spaces.
std::optional<std::int64_t> parse_rfc3339_reference_seconds(std::string_view text);

using MonotonicClock = std::chrono::steady_clock;
using Instant = MonotonicClock::time_point;

// Whole milliseconds from `start` to now; 0 if the clock went backwards.
std::uint64_t elapsed_ms(Instant start);

}  // namespace cua
