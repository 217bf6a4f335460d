/*
 * Checks parsing and formatting of timestamps, dates and durations, which are held as counts of
 * nanoseconds. Tables give the accepted and rejected texts, with the limits of the 64-bit range
 * and the values just past them. Formatting is then joined to parsing: a duration must come back
 * exactly, whereas a timestamp comes back rounded down to its second, because the written form has
 * no fraction. Failures are judged by their message, which is a single fixed one for timestamps
 * and dates and quotes the input for durations.
 */
#include "base/timefmt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <string_view>

namespace quorvel::base {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::year;

// The smallest value lies one nanosecond further from zero than the largest, so its magnitude does
// not fit in a positive Duration. Several cases below depend on this.
constexpr Duration maxDuration = Duration::max();
constexpr Duration minDuration = Duration::min();

TEST(ParseRFC3339, AcceptsValidTimestamps) {
    struct Case {
        std::string_view text;
        Time want;
    };

    // An offset is subtracted to reach UTC: 08:30 at +02:00 is 06:30, and at -05:30 it is 14:00.
    // That can move the date, as when 00:30 at +01:00 on New Year's Day falls in the year before.
    // Fraction digits after the ninth are dropped without rounding, so .1234567899999 stays at
    // 123456789 ns.
    const Case cases[] = {
        {"1989-05-17T08:30:00Z", sys_days{year{1989} / 5 / 17} + 8h + 30min},
        {"1970-01-01T00:00:00Z", Time{}},
        {"1989-05-17T08:30:00+02:00", sys_days{year{1989} / 5 / 17} + 6h + 30min},
        {"1989-05-17T08:30:00-05:30", sys_days{year{1989} / 5 / 17} + 14h},
        {"1989-05-17T08:30:00-00:00", sys_days{year{1989} / 5 / 17} + 8h + 30min},
        {"2021-01-01T00:30:00+01:00", sys_days{year{2020} / 12 / 31} + 23h + 30min},
        {"2021-01-01T00:00:00+23:59", sys_days{year{2020} / 12 / 31} + 1min},
        {"2024-02-29T00:00:00Z", sys_days{year{2024} / 2 / 29}},
        {"2000-02-29T23:59:59Z", sys_days{year{2000} / 2 / 29} + 23h + 59min + 59s},
        {"2024-04-30T12:00:00Z", sys_days{year{2024} / 4 / 30} + 12h},
        {"2021-01-01T00:00:00.1Z", sys_days{year{2021} / 1 / 1} + 100ms},
        {"2021-01-01T00:00:00.123456789Z", sys_days{year{2021} / 1 / 1} + 123456789ns},
        {"2021-01-01T00:00:00.1234567899999Z", sys_days{year{2021} / 1 / 1} + 123456789ns},
        {"2021-01-01T00:00:00.5+01:00", sys_days{year{2020} / 12 / 31} + 23h + 500ms},
        {"1969-12-31T23:59:59.5Z", Time{} - 500ms},
        {"1900-01-01T00:00:00Z", sys_days{year{1900} / 1 / 1}},
        {"2262-04-11T23:47:16.854775807Z", Time::max()},
        {"1677-09-21T00:12:43.145224192Z", Time::min()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = ParseRFC3339(c.text);
        ASSERT_TRUE(got) << got.error().Message();
        EXPECT_EQ(*got, c.want);
    }
}

TEST(ParseRFC3339, RejectsAnythingElse) {
    // The shape is strict: fixed digit counts, capital T and Z, a required zone and nothing before
    // or after. Values are checked too, so 29 February fails in 2023 and in 1900, which is not a
    // leap year although 2000 is. A well-formed date such as 9999-12-31 still fails, because Time
    // ends in 2262.
    const std::string_view cases[] = {
        "",
        "1989-05-17",
        "1989-05-17T08:30:00",
        "1989-05-17t08:30:00Z",
        "1989-05-17T08:30:00z",
        "1989-05-17 08:30:00Z",
        " 1989-05-17T08:30:00Z",
        "1989-05-17T08:30:00Z ",
        "1989-05-17T08:30:00ZZ",
        "1989-05-17T08:30:00+01:00Z",
        "1989-5-17T08:30:00Z",
        "89-05-17T08:30:00Z",
        "+1989-05-17T08:30:00Z",
        "1989/05/17T08:30:00Z",
        "1989-05-17T08:30Z",
        "1989-05-17T8:30:00Z",
        "1989-05-17T08:3a:00Z",
        "1989-05-17T08:30:00.Z",
        "1989-05-17T08:30:00,5Z",
        "1989-05-17T08:30:00.5",
        "1989-13-01T00:00:00Z",
        "1989-00-10T00:00:00Z",
        "1989-05-00T00:00:00Z",
        "1989-05-32T00:00:00Z",
        "1989-04-31T00:00:00Z",
        "1989-02-30T00:00:00Z",
        "2023-02-29T00:00:00Z",
        "1900-02-29T00:00:00Z",
        "1989-05-17T24:00:00Z",
        "1989-05-17T23:60:00Z",
        "1989-05-17T23:59:60Z",
        "1989-05-17T08:30:00+24:00",
        "1989-05-17T08:30:00+01:60",
        "1989-05-17T08:30:00+0100",
        "1989-05-17T08:30:00+01",
        "1989-05-17T08:30:00+1:00",
        "1989-05-17T08:30:00 01:00",
        "2262-04-11T23:47:16.854775808Z",  // one nanosecond past the range of Time
        "1677-09-21T00:12:43.145224191Z",
        "0000-01-01T00:00:00Z",
        "9999-12-31T23:59:59Z",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        const auto got = ParseRFC3339(text);
        // Stops the test on an unexpected success, since error() below needs a failed result.
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().Message(), "invalid time");
    }
}

TEST(ParseDate, ReadsMidnightUTC) {
    struct Case {
        std::string_view text;
        bool ok;
        Time want;
    };

    // The last entry is a proper date but lies before 1677, where the range of Time begins.
    const Case cases[] = {
        {"2024-02-29", true, sys_days{year{2024} / 2 / 29}},
        {"1969-12-31", true, Time{} - 24h},
        {"2000-02-29", true, sys_days{year{2000} / 2 / 29}},
        {"2023-02-29", false, {}},
        {"1900-02-29", false, {}},
        {"2024-13-01", false, {}},
        {"2024-2-29", false, {}},
        {"2024-02-290", false, {}},
        {" 2024-02-29", false, {}},
        {"2024-02-29T00:00:00Z", false, {}},
        {"2024/02/29", false, {}},
        {"", false, {}},
        {"0001-01-01", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = ParseDate(c.text);
        ASSERT_EQ(bool(got), c.ok);
        // want has a meaning only where ok is true; the other rows leave it at its default.
        if (c.ok)
            EXPECT_EQ(*got, c.want);
        else
            EXPECT_EQ(got.error().Message(), "invalid time");
    }
}

TEST(FormatRFC3339, WritesWholeSecondsInUTC) {
    struct Case {
        Time t;
        std::string_view want;
    };

    // The fraction is cut toward the past, not toward zero. One nanosecond before 1970 is
    // therefore 23:59:59 on the day before, where truncating the count would give
    // 1970-01-01T00:00:00Z.
    const Case cases[] = {
        {Time{}, "1970-01-01T00:00:00Z"},
        {sys_days{year{1989} / 5 / 17} + 8h + 30min, "1989-05-17T08:30:00Z"},
        {sys_days{year{1989} / 5 / 17} + 8h + 30min + 999999999ns, "1989-05-17T08:30:00Z"},
        {Time{} - 1ns, "1969-12-31T23:59:59Z"},
        {Time{} - 1s - 1ns, "1969-12-31T23:59:58Z"},
        {sys_days{year{1900} / 3 / 1} + 5h + 4min + 3s + 1ns, "1900-03-01T05:04:03Z"},
        {sys_days{year{1899} / 12 / 31} + 23h + 59min + 59s + 999ms, "1899-12-31T23:59:59Z"},
        {sys_days{year{2000} / 2 / 29} + 12h, "2000-02-29T12:00:00Z"},
        {Time::max(), "2262-04-11T23:47:16Z"},
        {Time::min(), "1677-09-21T00:12:43Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(FormatRFC3339(c.t), c.want);
        // AppendRFC3339 must add the same text after what the string already holds.
        std::string out = "at ";
        AppendRFC3339(out, c.t);
        EXPECT_EQ(out, "at " + std::string(c.want));
    }
}

TEST(FormatRFC3339, RoundTripsThroughParse) {
    const Time times[] = {
        Time{},
        Time{} - 1ns,
        sys_days{year{1989} / 5 / 17} + 8h + 30min + 123ms,
        sys_days{year{1700} / 2 / 28} + 23h,
        sys_days{year{2262} / 1 / 1},
        Time::min() + 1s,  // the second Time::min() falls in starts before it
        Time::max(),
    };
    for (const auto& t : times) {
        const std::string text = FormatRFC3339(t);
        SCOPED_TRACE(text);
        EXPECT_EQ(text.size(), 20u);
        const auto back = ParseRFC3339(text);
        ASSERT_TRUE(back);
        // floor rounds down for times before 1970 as well, so Time{} - 1ns comes back as one
        // second before the epoch, in line with the formatter.
        EXPECT_EQ(*back, std::chrono::floor<std::chrono::seconds>(t));
    }
}

TEST(ParseDuration, ReadsGoDurations) {
    struct Case {
        std::string_view text;
        Duration want;
    };

    // A number may go without a unit only when it is a lone zero. Fractions must be exact where
    // nanoseconds allow it, so 1.1h is 3960s, and any remainder is cut: 0.3333333333333333333h is
    // just under 1200s and gives 1199999999999 ns. Units may come in any order, as in 3m1h.
    const Case cases[] = {
        {"0", 0ns},
        {"+0", 0ns},
        {"-0", 0ns},
        {"0s", 0ns},
        {"0.0h", 0ns},
        {"1ns", 1ns},
        {"1us", 1us},
        {"1\u00B5s", 1us},
        {"1\u03BCs", 1us},
        {"1ms", 1ms},
        {"1s", 1s},
        {"1m", 1min},
        {"1h", 1h},
        {"90s", 90s},
        {"300ms", 300ms},
        {"-5m", -5min},
        {"+5s", 5s},
        {"1h30m", 90min},
        {"1.5h", 5400s},
        {"0.1s", 100ms},
        {".5s", 500ms},
        {"5.s", 5s},
        {"1.004s", 1004ms},
        {"1.0040s", 1004ms},
        {"100.00100s", 100s + 1ms},
        {"1.000000001s", 1s + 1ns},
        {"1.0000000019s", 1s + 1ns},  // below a nanosecond is dropped
        {"0.3333333333333333333h", 1199999999999ns},
        {"1.1h", 3960s},
        {"2h45m30.5s", 2h + 45min + 30s + 500ms},
        {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
        {"3m1h", 63min},
        {"-1.5h", -5400s},
        {"9223372036854775807ns", maxDuration},
        {"-9223372036854775808ns", minDuration},
        {"2562047h47m16.854775807s", maxDuration},
        {"-2562047h47m16.854775808s", minDuration},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = ParseDuration(c.text);
        ASSERT_TRUE(got) << got.error().Message();
        // Comparing raw counts makes a failure print plain nanoseconds.
        EXPECT_EQ(got->count(), c.want.count());
    }
}

TEST(ParseDuration, RejectsBadText) {
    struct Case {
        std::string_view text;
        std::string_view want;  // "" when only failure is checked
    };

    // A unit runs up to the next digit or point, so in "1s " the unknown unit is "s " with its
    // space. Overflow is caught in the sum as well as in a single term: 1ns and
    // 9223372036854775807ns both fit, but not together. The two terms of 9223372036854775808 add
    // up to 2 to the power of 64, which would wrap to zero in unsigned 64-bit arithmetic.
    const Case cases[] = {
        {"", "time: invalid duration \"\""},
        {"600", "time: missing unit in duration \"600\""},
        {"1x", "time: unknown unit \"x\" in duration \"1x\""},
        {".", "time: invalid duration \".\""},
        {"-", ""},
        {"+", ""},
        {"s", ""},
        {".s", ""},
        {"--1s", ""},
        {" 1s", ""},
        {"1s ", "time: unknown unit \"s \" in duration \"1s \""},
        {"1h 30m", ""},
        {"1S", ""},
        {"1e3s", ""},
        {"1\u00B5", ""},
        {"00", ""},
        {"1.5.5s", ""},
        {"1h30", ""},
        {"9223372036854775808ns", ""},
        {"-9223372036854775809ns", ""},
        {"2562047h47m16.854775808s", ""},
        {"2562048h", ""},
        {"1ns9223372036854775807ns", ""},
        {"-9223372036854775808ns9223372036854775808ns", ""},
        {"99999999999999999999999s", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = ParseDuration(c.text);
        // The parsed count is printed if a text is accepted by mistake.
        ASSERT_FALSE(got) << got->count();
        if (!c.want.empty()) {
            EXPECT_EQ(got.error().Message(), c.want);
        }
    }
}

TEST(FormatDuration, WritesGoText) {
    struct Case {
        Duration d;
        std::string_view want;
    };

    // From one second up the text uses h, m and s, and it keeps zero parts after the first: 1h is
    // "1h0m0s". Below a second a single smaller unit is chosen, so 999999999ns is "999.999999ms"
    // and not a fraction of a second. Trailing zeros of a fraction are dropped, as in 1100ns,
    // "1.1µs". Negating minDuration would overflow, so its digits need an unsigned magnitude.
    const Case cases[] = {
        {0ns, "0s"},
        {1ns, "1ns"},
        {999ns, "999ns"},
        {1100ns, "1.1\u00B5s"},
        {1500ns, "1.5\u00B5s"},
        {2200us, "2.2ms"},
        {500ms, "500ms"},
        {999999999ns, "999.999999ms"},
        {1s, "1s"},
        {1500ms, "1.5s"},
        {90s, "1m30s"},
        {10min, "10m0s"},
        {1h, "1h0m0s"},
        {25h, "25h0m0s"},
        {1h + 1ns, "1h0m0.000000001s"},
        {2h + 45min + 30s + 500ms, "2h45m30.5s"},
        {-5min, "-5m0s"},
        {-1ns, "-1ns"},
        {-1500ns, "-1.5\u00B5s"},
        {maxDuration, "2562047h47m16.854775807s"},
        {minDuration, "-2562047h47m16.854775808s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(FormatDuration(c.d), c.want);
    }
}

TEST(FormatDuration, RoundTripsThroughParse) {
    // The two limits and the mixed signs and sizes show that what the formatter writes, including
    // the micro sign for 1500ns, is text that ParseDuration accepts.
    const Duration durations[] = {0ns,
                                  1ns,
                                  1500ns,
                                  999999999ns,
                                  90s,
                                  -5min,
                                  25h + 1ns,
                                  -1h - 1us,
                                  maxDuration,
                                  minDuration,
                                  1ms,
                                  123456789ns,
                                  100h + 59min + 59s};
    for (const auto& d : durations) {
        const std::string text = FormatDuration(d);
        SCOPED_TRACE(text);
        const auto back = ParseDuration(text);
        ASSERT_TRUE(back);
        // No tolerance is needed, because the text carries the value down to the last nanosecond:
        // 25h + 1ns is written as "25h0m0.000000001s".
        EXPECT_EQ(back->count(), d.count());
    }
}

}  // namespace
}  // namespace quorvel::base
