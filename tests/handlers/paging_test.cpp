/*
 * Checks the paging links as text built from five plain inputs: path, raw query, offset, limit and
 * total. No store, handler or request takes part, so each row is a direct call compared with the
 * complete expected string, including the order of the links.
 */
#include "handlers/paging.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace quorvel::handlers {
namespace {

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
    // The last offset is the start of the final page counted from zero: for 546 rows by 50, 545 /
    // 50 is 10 in whole numbers, giving 500. A next link appears only if offset plus limit is
    // below the total, so 500 + 50 has none. Offsets need not be multiples of the limit: offset 3
    // with limit 2 over 6 rows gives prev 1 and next 5, although last is 4. With no rows, first
    // and last both point at 0.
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
