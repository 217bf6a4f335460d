/*
 * Checks the registrations listing from query text to finished answer. The first tests cover the
 * parts: reading numbers, times and filters, and building the paging links. The rest send requests
 * through a Handler and compare status, headers and body with a page read straight from the same
 * store, which shows whether answers kept for reuse still match the rows. Those answers belong to
 * a thread, so each such test runs on a new one and counts only what it caused itself.
 */
#include "handlers/listing.hpp"

#include "handlers/handlers.hpp"
#include "store/clock.hpp"
#include "store/memory.hpp"
#include "support/recorder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace quorvel::handlers {
namespace {

TEST(queryInt, ReadsNonNegativeDecimalsAndFallsBackOtherwise) {
    struct Case {
        std::string value;
        std::int64_t want;
    };

    // Spaces around the number and a single plus sign are accepted. The largest 64-bit value is
    // read exactly; one more overflows and gives the fallback.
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
    // A date without a time means midnight UTC. A time with an offset is converted: 10:15:30 at
    // +02:00 becomes 08:15:30Z.
    EXPECT_EQ(base::FormatRFC3339(*queryTime("1989-01-01")), "1989-01-01T00:00:00Z");
    EXPECT_EQ(base::FormatRFC3339(*queryTime(" 1990-02-03T10:15:30+02:00 ")),
              "1990-02-03T08:15:30Z");
    // 1990-02-30 has the right shape but is no real day, and the lowercase t and z are refused as
    // well.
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

    // The first of several equal keys wins, so gender is female. A pair with a broken escape such
    // as %zz is dropped whole, which lets the later abuse_type count. Plus signs become spaces,
    // and status keeps them: it stays " Open " with both.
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
    // These stop the test when a bound is missing, since From and To carry a parsed time only when
    // their flags are set.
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
    // Each link drops every offset key, even one spelled %6Fffset, and appends its own at the end;
    // the other pairs keep their order and their escapes. With offset 900 and limit 10 over 546
    // rows, prev is 546 - 10 = 536, a full page, while last is 540, where the final short page
    // begins.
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

using namespace std::chrono_literals;

// Gathers the parts of an answer that depend on the rows, so one comparison covers headers and
// body together.
struct Listed {
    std::string TotalCount;
    std::string Link;
    std::string Body;

    bool operator==(const Listed&) const = default;
};

// The public listing's answer to path?rawQuery.
Listed list(const Handler& h, std::string_view path, std::string_view rawQuery) {
    support::Recorder w;
    h.DemoRegistrations(w, http::Request{.Method = "GET",
                                         .Path = std::string(path),
                                         .RawPath = std::string(path),
                                         .RawQuery = std::string(rawQuery)});
    EXPECT_EQ(w.Status, 200);
    EXPECT_EQ(w.SentHeader.Get("Content-Type"), "application/json; charset=utf-8");
    // The header values are copied into strings because the recorder they come from is destroyed
    // on return.
    return {std::string(w.SentHeader.Get("X-Total-Count")), std::string(w.SentHeader.Get("Link")),
            w.Body};
}

// What the listing must answer now: the store's page, linked, read past any kept answer.
Listed expected(store::MemoryStore& rows, std::string_view path, std::int64_t limit,
                std::int64_t offset, std::string_view rawQuery) {
    const store::Page page = rows.ListView({.Limit = limit, .Offset = offset});
    // A limit of 0 means no paging, so no links are wanted then. The newline matches the one the
    // handler puts after the JSON.
    return {std::to_string(page.Total()),
            limit > 0 ? PagingLinks(path, rawQuery, offset, limit, page.Total()) : "",
            *page.JSON() + "\n"};
}

std::shared_ptr<const Handler> handlerOf(std::shared_ptr<store::MemoryStore> rows) {
    auto h = New({.Store = std::move(rows), .Version = "v1", .AppName = "quorvel"});
    EXPECT_TRUE(h);
    return *h;
}

// Runs test on a thread of its own, whose kept answers start empty.
template <class Test>
void onFreshThread(const Test& test) {
    // Joining at once makes the test finish before this returns. A failed ASSERT inside it ends
    // only the lambda, not the calling test.
    std::jthread(test).join();
}

TEST(ListingAnswers, AKeptAnswerIsTheAnswerMadeForTheRequest) {
    onFreshThread([] {
        auto rows = store::NewMemoryStore(30, 10min);
        const auto h = handlerOf(rows);
        struct Case {
            std::string_view path;
            std::string_view rawQuery;
            std::int64_t limit;
            std::int64_t offset;
        };
        // Two rows differ only in path, so an answer kept by query alone would return links to the
        // wrong path.
        const Case cases[] = {
            {"/demo/registrations", "limit=5", 5, 0},
            {"/demo/registrations", "limit=5&offset=10", 5, 10},
            {"/api/v1/registrations", "limit=5", 5, 0},  // its links name its own path
            {"/demo/registrations", "limit=0", 0, 0},    // the whole listing, unpaged
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.path) + "?" + std::string(c.rawQuery));
            const Listed want = expected(*rows, c.path, c.limit, c.offset, c.rawQuery);
            // The first call has to make the answer and the second may reuse it; both must equal
            // the page read from the store.
            EXPECT_EQ(list(*h, c.path, c.rawQuery), want);
            EXPECT_EQ(list(*h, c.path, c.rawQuery), want);
        }
        // The three pages are kept; the whole listing is the rows' own, so it is not.
        EXPECT_EQ(listingAnswersKept(), 3u);
    });
}

TEST(ListingAnswers, AWriteOrAResetReplacesThem) {
    onFreshThread([] {
        store::testing::ManualClock clock(store::testing::StartTime());
        auto rows = store::NewMemoryStore(6, 10min, clock.Source());
        const auto h = handlerOf(rows);
        constexpr std::string_view path = "/demo/registrations";
        // This request leaves an answer that may be kept, so each later step can show that a stale
        // one is not returned.
        const Listed before = list(*h, path, "limit=4");
        EXPECT_EQ(before.TotalCount, "6");

        const auto created =
            rows->Create({.Gender = "male", .Location = "Hoyvík", .AbuseType = "digital"});
        ASSERT_TRUE(created);
        const Listed afterCreate = list(*h, path, "limit=4");
        EXPECT_EQ(afterCreate, expected(*rows, path, 4, 0, "limit=4"));
        EXPECT_EQ(afterCreate.TotalCount, "7");

        ASSERT_TRUE(rows->Delete(created->ID));
        // With the created row gone, total, links and body must all be as they were at the start.
        EXPECT_EQ(list(*h, path, "limit=4"), before);

        // A due reset happens on the next read: the answer comes from the fresh sample.
        clock.Advance(11min);
        // 11 minutes is past the 10-minute interval, so this read is the one that triggers the
        // reset.
        const Listed afterReset = list(*h, path, "limit=4");
        EXPECT_EQ(afterReset, expected(*rows, path, 4, 0, "limit=4"));
        // Both the handler and the direct read came after the due time, yet the reset ran once.
        EXPECT_EQ(rows->ResetsDone(), 1u);
    });
}

TEST(ListingAnswers, KeepsAFewSmallPagesOnly) {
    onFreshThread([] {
        auto rows = store::NewMemoryStore(546, 10min);
        const auto h = handlerOf(rows);
        // Each offset gives a different query, so 40 separate answers could be kept.
        for (int offset = 0; offset < 40; ++offset) {
            const std::string query = "limit=3&offset=" + std::to_string(offset);
            EXPECT_EQ(list(*h, "/demo/registrations", query),
                      expected(*rows, "/demo/registrations", 3, offset, query));
        }
        const std::size_t kept = listingAnswersKept();
        // The bounds prove that some answers are kept and that not all 40 are, without tying the
        // test to the exact limit.
        EXPECT_GT(kept, 0u);
        EXPECT_LT(kept, 40u);

        // A page of 100 rows (about 17 KB) is answered, and not kept.
        const Listed large = list(*h, "/demo/registrations", "limit=100");
        EXPECT_EQ(large, expected(*rows, "/demo/registrations", 100, 0, "limit=100"));
        EXPECT_GT(large.Body.size(), 10000u);
        // An unchanged count shows that the large page was not added.
        EXPECT_EQ(listingAnswersKept(), kept);
    });
}

}  // namespace
}  // namespace quorvel::handlers
