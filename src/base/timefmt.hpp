#pragma once

// Instants and durations and their text forms: RFC 3339 timestamps
// ("1989-05-17T08:30:00Z") and durations as numbers with units ("1h30m", "1.5s").

#include "base/error.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace quorvel::base {

// An instant, with nanosecond precision (libstdc++'s system clock). Its range
// is the years 1677 to 2262.
using Time = std::chrono::system_clock::time_point;

using Duration = std::chrono::nanoseconds;

// t + d for d >= 0, held at the end of time rather than overflowing.
inline Time AddSaturating(Time t, Duration d) {
    if (d > Time::max() - t)
        return Time::max();
    return t + d;
}

// Parses "YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm|-hh:mm)" exactly: upper-case
// T and Z, a real calendar date, no surrounding space. Fraction digits past
// nanoseconds are dropped. Error "invalid time" on any failure, including an
// instant outside Time's range.
base::Result<Time> ParseRFC3339(std::string_view text);

// Parses "YYYY-MM-DD" as midnight UTC of that day; error "invalid time".
base::Result<Time> ParseDate(std::string_view text);

// t in UTC as "YYYY-MM-DDThh:mm:ssZ" (20 characters), sub-second parts
// dropped toward the past.
std::string FormatRFC3339(Time t);

// Appends FormatRFC3339(t) to out without building a temporary.
void AppendRFC3339(std::string& out, Time t);

// Parses a signed sequence of decimal numbers, each with an optional fraction
// and a unit among ns, us (or µs, μs), ms, s, m and h: "300ms", "-1.5h",
// "1h30m". A bare "0" needs no unit. Fractions are exact, dropping what is
// below a nanosecond. Error (for instance `time: invalid duration "x"`) on bad
// syntax, a missing or unknown unit, or a total beyond 64-bit nanoseconds.
base::Result<Duration> ParseDuration(std::string_view text);

// d as text: "0s"; below a second in the largest of ns, µs and ms
// that it reaches, with a fraction ("1.5µs", "500ms"); otherwise hours,
// minutes and seconds from the largest present one ("1h0m0s", "2h45m30.5s").
// Negative values lead with "-".
std::string FormatDuration(Duration d);

}  // namespace quorvel::base
