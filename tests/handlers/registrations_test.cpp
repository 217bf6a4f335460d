/*
 * Checks how text from a request's query string becomes typed values. queryInt and queryTime are
 * tried on single values first; filterFromQuery then gets a whole raw query, decodes it and fills
 * a RegistrationFilter. Bad input is not an error here: queryInt returns the fallback it was
 * given, queryTime returns nothing, and the filter keeps its default for that field.
 */
#include "handlers/internal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::handlers {
namespace {

TEST(queryInt, ReadsNonNegativeDecimalsAndFallsBackOtherwise) {
    struct Case {
        std::string value;
        std::int64_t want;
    };

    const Case cases[] = {
        {"3", 3},
        {" 3 ", 3},
        {"+3", 3},
        {"0", 0},
        {"", 0},
        {"   ", 0},
        {"-1", 0},
        {"abc", 0},
        {"1.5", 0},
        {"1e3", 0},
        {"0x10", 0},
        {"+-3", 0},
        {"9223372036854775807", 9223372036854775807},
        {"9223372036854775808", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(queryInt(c.value, 0), c.want);
    }
}

TEST(queryTime, ReadsInputTimesOnly) {
    EXPECT_EQ(base::FormatRFC3339(*queryTime("1989-01-01")), "1989-01-01T00:00:00Z");
    // Outer spaces are dropped and the offset is folded in: 10:15:30 at +02:00 is 08:15:30 in UTC.
    EXPECT_EQ(base::FormatRFC3339(*queryTime(" 1990-02-03T10:15:30+02:00 ")),
              "1990-02-03T08:15:30Z");
    for (const char* bad : {"", "yesterday", "1990-02-30", "1990-02-03t10:15:30z", "03.02.1990"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(queryTime(bad));
    }
}

TEST(filterFromQuery, DecodesTheQueryAndIgnoresBadValues) {
    struct Case {
        std::string rawQuery;
        models::RegistrationFilter want;
    };

    // The first usable value of a repeated key wins: female comes before male, while the pair with
    // the broken escape %zz is skipped, which leaves digital. A plus becomes a space, and Status
    // keeps its outer spaces, unlike numbers and times.
    const Case cases[] = {
        {"", {}},
        {"location=Sk%C3%A1lafj%C3%B8r%C3%B0ur+%28Eysturkommuna%29&limit=50",
         {.Location = "Skálafjørður (Eysturkommuna)", .Limit = 50}},
        {"gender=female&gender=male&status=+Open+&search=t%C3%B3rs",
         {.Gender = "female", .Status = " Open ", .Search = "tórs"}},
        {"abuse_type=%zz&abuse_type=digital", {.AbuseType = "digital"}},
        {"limit=-5&offset=abc&from=yesterday&to=", {}},
        {"offset=10&limit=5&other=1", {.Limit = 5, .Offset = 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rawQuery);
        const auto got = filterFromQuery(http::Request{.RawQuery = c.rawQuery});
        EXPECT_EQ(got, c.want);
    }
}

TEST(filterFromQuery, SetsTimeBoundsOnlyWhenTheyParse) {
    const auto got =
        filterFromQuery(http::Request{.RawQuery = "from=1989-01-01&to=1990-01-01T12%3A00%3A00Z"});
    ASSERT_TRUE(got.HasFrom);
    ASSERT_TRUE(got.HasTo);
    EXPECT_EQ(base::FormatRFC3339(got.From), "1989-01-01T00:00:00Z");
    EXPECT_EQ(base::FormatRFC3339(got.To), "1990-01-01T12:00:00Z");
}

}  // namespace
}  // namespace quorvel::handlers
