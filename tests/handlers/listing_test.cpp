#include "handlers/listing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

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

TEST(PagingLinks, PointsAtFirstPrevNextAndLastKeepingTheQuery) {
    struct Case {
        std::string_view name;
        std::string_view rawQuery;
        std::int64_t offset;
        std::int64_t limit;
        std::size_t total;
        std::string_view want;
    };

    constexpr std::string_view path = "/demo/registrations";
    const Case cases[] = {
        {"first page", "limit=50", 0, 50, 546,
         R"(</demo/registrations?limit=50&offset=0>; rel="first", )"
         R"(</demo/registrations?limit=50&offset=50>; rel="next", )"
         R"(</demo/registrations?limit=50&offset=500>; rel="last")"},
        {"middle page keeps other keys as sent", "location=T%C3%B3rshavn&offset=100&limit=50", 100,
         50, 546,
         R"(</demo/registrations?location=T%C3%B3rshavn&limit=50&offset=0>; rel="first", )"
         R"(</demo/registrations?location=T%C3%B3rshavn&limit=50&offset=50>; rel="prev", )"
         R"(</demo/registrations?location=T%C3%B3rshavn&limit=50&offset=150>; rel="next", )"
         R"(</demo/registrations?location=T%C3%B3rshavn&limit=50&offset=500>; rel="last")"},
        {"last page has no next", "limit=50&offset=500", 500, 50, 546,
         R"(</demo/registrations?limit=50&offset=0>; rel="first", )"
         R"(</demo/registrations?limit=50&offset=450>; rel="prev", )"
         R"(</demo/registrations?limit=50&offset=500>; rel="last")"},
        {"offset past the end goes back to the last full page", "limit=10&offset=900", 900, 10, 546,
         R"(</demo/registrations?limit=10&offset=0>; rel="first", )"
         R"(</demo/registrations?limit=10&offset=536>; rel="prev", )"
         R"(</demo/registrations?limit=10&offset=540>; rel="last")"},
        {"nothing matched", "limit=5&gender=x", 0, 5, 0,
         R"(</demo/registrations?limit=5&gender=x&offset=0>; rel="first", )"
         R"(</demo/registrations?limit=5&gender=x&offset=0>; rel="last")"},
        {"repeated and encoded offsets all go", "offset=3&limit=2&%6Fffset=9&offset=x", 3, 2, 6,
         R"(</demo/registrations?limit=2&offset=0>; rel="first", )"
         R"(</demo/registrations?limit=2&offset=1>; rel="prev", )"
         R"(</demo/registrations?limit=2&offset=5>; rel="next", )"
         R"(</demo/registrations?limit=2&offset=4>; rel="last")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PagingLinks(path, c.rawQuery, c.offset, c.limit, c.total), c.want);
    }
}

}  // namespace
}  // namespace quorvel::handlers
