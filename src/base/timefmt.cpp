/*
 * Converts timestamps, dates and durations to and from text. Both time parsers read fixed columns
 * through digitsAt and parseDay, turn them into seconds since the epoch and finish in makeTime,
 * which rejects what overflows signed 64-bit nanoseconds. ParseDuration adds up number and unit
 * pairs in unsigned arithmetic and settles the sign last; FormatDuration fills a buffer from its
 * end, smallest unit first. Malformed input comes back as an error in the Result. The only data
 * the functions share is a constant table of units.
 */
#include "base/timefmt.hpp"

#include "base/ascii.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>

namespace quorvel::base {

namespace {

using std::chrono::days;
using std::chrono::seconds;

// Reads exactly width decimal digits at text[at...].
std::optional<int> digitsAt(std::string_view text, std::size_t at, std::size_t width) {
    // Asking for digits past the end gives nullopt, so callers may read first and check lengths
    // afterwards.
    if (at + width > text.size())
        return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Seconds since the epoch of a "YYYY-MM-DD" date at text[0..10), if it exists.
std::optional<std::int64_t> parseDay(std::string_view text) {
    const auto year = digitsAt(text, 0, 4);
    const auto month = digitsAt(text, 5, 2);
    const auto day = digitsAt(text, 8, 2);
    // Digits found in columns 8 and 9 already imply ten characters, so the separator lookups stay
    // inside text.
    if (!year || !month || !day || text.size() < 10 || text[4] != '-' || text[7] != '-')
        return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year{*year},
                                           std::chrono::month{static_cast<unsigned>(*month)},
                                           std::chrono::day{static_cast<unsigned>(*day)}};
    // Checks the day against the month and leap years: 2024-02-29 passes, 2023-02-29 does not.
    if (!date.ok())
        return std::nullopt;
    const std::chrono::sys_days midnight(date);
    return std::chrono::duration_cast<seconds>(midnight.time_since_epoch()).count();
}

// The instant wholeSeconds + nanos after the epoch, when Time can hold it.
std::optional<Time> makeTime(std::int64_t wholeSeconds, std::int64_t nanos) {
    // Borrowing a second keeps the product in range for the earliest instants,
    // whose whole seconds alone lie below it.
    if (wholeSeconds < 0 && nanos > 0) {
        // The earliest instant arrives as -9223372037 s plus 145224192 ns. After the borrow it is
        // -9223372036 s minus 854775808 ns, and both steps below fit exactly.
        wholeSeconds += 1;
        nanos -= 1'000'000'000;
    }
    std::int64_t total = 0;
    if (__builtin_mul_overflow(wholeSeconds, std::int64_t{1'000'000'000}, &total) ||
        __builtin_add_overflow(total, nanos, &total))
        return std::nullopt;
    return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(total)));
}

base::Error invalidTime() {
    return base::NewError("invalid time");
}

// Pads with leading zeros: 7 at width 2 becomes "07". The buffer limits width to 4.
void appendDigits(std::string& out, unsigned value, int width) {
    char digits[4];
    for (int i = width - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(digits, static_cast<std::size_t>(width));
}

std::string quote(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// A unit's length in nanoseconds is factor * 10^exponent, which lets a
// fraction be scaled exactly, digit by digit.
struct durationUnit {
    std::string_view name;
    std::uint64_t factor;
    int exponent;
};

constexpr std::array<durationUnit, 8> durationUnits{{
    {"ns", 1, 0},
    {"us", 1, 3},
    {"\u00B5s", 1, 3},  // micro sign
    {"\u03BCs", 1, 3},  // Greek small letter mu
    {"ms", 1, 6},
    {"s", 1, 9},
    {"m", 6, 10},
    {"h", 36, 11},
}};

// The hour gives the largest result, 36 * 10^11 = 3.6 * 10^12, far inside 64 bits.
std::uint64_t unitNanos(const durationUnit& unit) {
    std::uint64_t nanos = unit.factor;
    for (int i = 0; i < unit.exponent; ++i)
        nanos *= 10;
    return nanos;
}

// floor(0.fraction * unit) in nanoseconds, exactly: the first exponent digits
// scale to whole nanoseconds, and the rest times factor (at most 36) carries
// at most 35 more into them.
std::uint64_t scaleFraction(std::string_view fraction, const durationUnit& unit) {
    const auto exponent = static_cast<std::size_t>(unit.exponent);
    std::uint64_t whole = 0;
    // Missing digits count as zeros. For "1.5h" the fraction "5" becomes 50000000000 after 11
    // digits, and times 36 that is 1.8 * 10^12 ns, or 30 minutes.
    for (std::size_t i = 0; i < exponent; ++i)
        whole =
            whole * 10 + (i < fraction.size() ? static_cast<std::uint64_t>(fraction[i] - '0') : 0);
    std::uint64_t carry = 0;
    // Runs from the last digit towards the first, as in long multiplication, so digits of any
    // number fit. The carry stays at most (9 * 36 + 35) / 10 = 35.
    for (std::size_t i = fraction.size(); i > exponent; --i)
        carry = (static_cast<std::uint64_t>(fraction[i - 1] - '0') * unit.factor + carry) / 10;
    return whole * unit.factor + carry;
}

// Writes v's decimal digits right to left, ending before buffer[at].
std::size_t putInteger(char* buffer, std::size_t at, std::uint64_t v) {
    // The body runs at least once, so that zero is written as "0".
    do {
        buffer[--at] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    return at;
}

// Writes ".ddd" for the low precision digits of v without trailing zeros, or
// nothing when they are all zero; v keeps the digits above them.
std::size_t putFraction(char* buffer, std::size_t at, std::uint64_t& v, int precision) {
    bool print = false;
    for (int i = 0; i < precision; ++i) {
        const auto digit = static_cast<char>(v % 10);
        // Once a nonzero digit has been seen, zeros further left must be kept: 1050 with precision
        // 3 writes ".05" and leaves v at 1.
        print = print || digit != 0;
        if (print)
            buffer[--at] = static_cast<char>('0' + digit);
        v /= 10;
    }
    if (print)
        buffer[--at] = '.';
    return at;
}

}  // namespace

base::Result<Time> ParseRFC3339(std::string_view text) {
    // The fixed part: "YYYY-MM-DDThh:mm:ss", 19 characters.
    const auto day = parseDay(text);
    // A zone must follow the seconds, hence at least 20 characters, which also makes text[19]
    // readable below.
    if (!day || text.size() < 20 || text[10] != 'T' || text[13] != ':' || text[16] != ':')
        return invalidTime();
    const auto hour = digitsAt(text, 11, 2);
    const auto minute = digitsAt(text, 14, 2);
    const auto second = digitsAt(text, 17, 2);
    // A leap second written as 60 is refused.
    if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59)
        return invalidTime();
    std::size_t at = 19;
    std::int64_t nanos = 0;
    if (text[at] == '.') {
        const std::size_t first = ++at;
        int kept = 0;
        for (; at < text.size() && IsDigitASCII(text[at]); ++at) {
            // Digits after the ninth must still be digits but are dropped, which truncates the
            // fraction and keeps nanos below 10^9.
            if (kept < 9) {
                nanos = nanos * 10 + (text[at] - '0');
                ++kept;
            }
        }
        if (at == first)
            return invalidTime();
        // Scales a short fraction up to nanoseconds: ".5" ends as 500000000.
        for (; kept < 9; ++kept)
            nanos *= 10;
    }
    std::int64_t offset = 0;
    if (at < text.size() && text[at] == 'Z') {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const auto offsetHour = digitsAt(text, at + 1, 2);
        const auto offsetMinute = digitsAt(text, at + 4, 2);
        // The minute digits are tested before text[at + 3], so a cut-off offset is rejected
        // without reading past the end.
        if (!offsetHour || !offsetMinute || text[at + 3] != ':' || *offsetHour > 23 ||
            *offsetMinute > 59)
            return invalidTime();
        offset = (*offsetHour * 60 + *offsetMinute) * 60;
        if (text[at] == '-')
            offset = -offset;
        at += 6;
    } else {
        return invalidTime();
    }
    if (at != text.size())
        return invalidTime();
    const std::int64_t local = *day + (*hour * 60 + *minute) * 60 + *second;
    // Local time runs ahead of UTC by offset, so it is subtracted: 12:00:00+02:00 becomes
    // 10:00:00Z.
    const auto t = makeTime(local - offset, nanos);
    if (!t)
        return invalidTime();
    return *t;
}

base::Result<Time> ParseDate(std::string_view text) {
    // parseDay ignores whatever follows the tenth character, so the exact length has to be checked
    // here.
    const auto day = text.size() == 10 ? parseDay(text) : std::nullopt;
    if (!day)
        return invalidTime();
    const auto t = makeTime(*day, 0);
    if (!t)
        return invalidTime();
    return *t;
}

std::string FormatRFC3339(Time t) {
    std::string out;
    AppendRFC3339(out, t);
    return out;
}

void AppendRFC3339(std::string& out, Time t) {
    // Flooring rounds towards the past, also before 1970, so whole - midnight is never negative
    // and always less than a day. Fractions of a second are not written.
    const auto whole = std::chrono::floor<seconds>(t);
    const auto midnight = std::chrono::floor<days>(whole);
    const std::chrono::year_month_day date(midnight);
    const std::chrono::hh_mm_ss clock(whole - midnight);
    out.reserve(out.size() + 20);
    appendDigits(out, static_cast<unsigned>(static_cast<int>(date.year())), 4);
    out.push_back('-');
    appendDigits(out, static_cast<unsigned>(date.month()), 2);
    out.push_back('-');
    appendDigits(out, static_cast<unsigned>(date.day()), 2);
    out.push_back('T');
    appendDigits(out, static_cast<unsigned>(clock.hours().count()), 2);
    out.push_back(':');
    appendDigits(out, static_cast<unsigned>(clock.minutes().count()), 2);
    out.push_back(':');
    appendDigits(out, static_cast<unsigned>(clock.seconds().count()), 2);
    out.push_back('Z');
}

base::Result<Duration> ParseDuration(std::string_view text) {
    const auto invalid = [&] { return base::NewError("time: invalid duration " + quote(text)); };
    // Sums up to 2^63 so that the most negative duration still parses.
    constexpr std::uint64_t limit = std::uint64_t{1} << 63;
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // With the sign already removed, "-0" and "+0" are accepted too. Any other number needs a
    // unit.
    if (s == "0")
        return Duration(0);
    if (s.empty())
        return invalid();
    std::uint64_t total = 0;
    // Each round takes one number with its unit, and total never exceeds limit between rounds.
    while (!s.empty()) {
        if (!IsDigitASCII(s[0]) && s[0] != '.')
            return invalid();
        std::uint64_t whole = 0;
        std::size_t i = 0;
        for (; i < s.size() && IsDigitASCII(s[i]); ++i) {
            // Tested before multiplying, so whole * 10 + 9 cannot wrap; the second test then
            // catches the few values just above limit.
            if (whole > limit / 10)
                return invalid();
            whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
            if (whole > limit)
                return invalid();
        }
        const bool hasWhole = i > 0;
        std::string_view fraction;
        bool hasFraction = false;
        if (i < s.size() && s[i] == '.') {
            const std::size_t first = ++i;
            while (i < s.size() && IsDigitASCII(s[i]))
                ++i;
            fraction = s.substr(first, i - first);
            hasFraction = !fraction.empty();
        }
        // Either side of the point may be empty, but not both: "1.h" and ".5h" pass, ".h" does
        // not.
        if (!hasWhole && !hasFraction)
            return invalid();
        s.remove_prefix(i);
        std::size_t unitSize = 0;
        // The unit runs up to the next digit or point, so "1h30m" splits after "h", while "1h-30m"
        // yields the unknown unit "h-".
        while (unitSize < s.size() && !IsDigitASCII(s[unitSize]) && s[unitSize] != '.')
            ++unitSize;
        if (unitSize == 0)
            return base::NewError("time: missing unit in duration " + quote(text));
        const std::string_view unitName = s.substr(0, unitSize);
        s.remove_prefix(unitSize);
        const durationUnit* unit = nullptr;
        for (const auto& candidate : durationUnits) {
            if (candidate.name == unitName)
                unit = &candidate;
        }
        if (unit == nullptr) {
            return base::NewError("time: unknown unit " + quote(unitName) + " in duration " +
                                  quote(text));
        }
        const std::uint64_t nanos = unitNanos(*unit);
        // Keeps whole * nanos within 2^63; the fraction adds less than one unit, so part cannot
        // wrap.
        if (whole > limit / nanos)
            return invalid();
        const std::uint64_t part = whole * nanos + scaleFraction(fraction, *unit);
        // Comparing with the room left avoids an overflowing sum. Units may repeat or come in any
        // order.
        if (part > limit - total)
            return invalid();
        total += part;
    }
    // A total of 2^63 negates to the minimum 64-bit value; without the minus sign it is one too
    // large and is refused below.
    if (negative)
        return Duration(static_cast<std::int64_t>(0 - total));
    if (total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return invalid();
    return Duration(static_cast<std::int64_t>(total));
}

std::string FormatDuration(Duration d) {
    // "-2562047h47m16.854775808s", the longest text, fits easily.
    char buffer[32];
    std::size_t at = sizeof buffer;
    const bool negative = d.count() < 0;
    // Negating in unsigned arithmetic is defined even for the most negative value.
    std::uint64_t u = static_cast<std::uint64_t>(d.count());
    if (negative)
        u = 0 - u;
    if (u < 1'000'000'000) {
        buffer[--at] = 's';
        int precision = 0;
        if (u == 0) {
            buffer[--at] = '0';
            return std::string(buffer + at, sizeof buffer - at);
        }
        if (u < 1'000) {
            buffer[--at] = 'n';
        } else if (u < 1'000'000) {
            precision = 3;
            buffer[--at] = '\xB5';  // U+00B5, the micro sign, in UTF-8
            buffer[--at] = '\xC2';
        } else {
            precision = 6;
            buffer[--at] = 'm';
        }
        at = putFraction(buffer, at, u, precision);
        at = putInteger(buffer, at, u);
    } else {
        buffer[--at] = 's';
        at = putFraction(buffer, at, u, 9);
        // From here u counts whole seconds. For 5400 this writes "0s", then "30m", then "1h",
        // giving "1h30m0s"; zero units below the largest are kept.
        at = putInteger(buffer, at, u % 60);
        u /= 60;
        if (u > 0) {
            buffer[--at] = 'm';
            at = putInteger(buffer, at, u % 60);
            u /= 60;
            if (u > 0) {
                buffer[--at] = 'h';
                at = putInteger(buffer, at, u);
            }
        }
    }
    if (negative)
        buffer[--at] = '-';
    return std::string(buffer + at, sizeof buffer - at);
}

}  // namespace quorvel::base
