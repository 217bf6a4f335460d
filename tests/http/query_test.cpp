/*
 * Pins down how a query string and a request target are taken apart. ParseQuery decodes a whole
 * query into ordered pairs and drops the pieces it cannot decode, while NextQueryPair walks the
 * pieces without decoding them and QueryPairHasKey tests one such piece for a key. SplitTarget
 * works a step earlier: it cuts the target at the question mark, is strict about the path and
 * hands the query on as sent. Values then answers lookups on the decoded pairs.
 */
#include "http/query.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::http {
namespace {

using pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ParseQuery, DecodesPairsInOrderAndSkipsBrokenOnes) {
    struct Case {
        std::string_view name;
        std::string_view raw;
        pairs want;
    };

    // A piece is cut at & first, then at its first =, and decoded last, so %26 and %3D can stand
    // inside a key or value: k%20e+y=v%26al%3Due gives the one pair "k e y" and "v&al=ue". A piece
    // with a broken escape or a raw semicolon is lost whole, and its neighbours stay.
    const Case cases[] = {
        {"empty", "", {}},
        {"two pairs", "a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"repeated key keeps every pair", "a=1&b=x&a=2", {{"a", "1"}, {"b", "x"}, {"a", "2"}}},
        {"plus is a space, escaped plus is a plus",
         "q=two+words&x=%2B1",
         {{"q", "two words"}, {"x", "+1"}}},
        {"keys are decoded too", "k%20e+y=v%26al%3Due", {{"k e y", "v&al=ue"}}},
        {"no equals sign gives an empty value", "flag&b=", {{"flag", ""}, {"b", ""}}},
        {"empty pieces are skipped", "&&a=1&&", {{"a", "1"}}},
        {"empty key is kept", "=v", {{"", "v"}}},
        {"split at the first equals sign", "a=b=c", {{"a", "b=c"}}},
        {"bad hex digits in value", "a=%zz&b=2", {{"b", "2"}}},
        {"cut-off escape at the end", "b=2&a=%4", {{"b", "2"}}},
        {"lone percent", "a=100%&b=2", {{"b", "2"}}},
        {"bad escape in key", "%zz=1&b=2", {{"b", "2"}}},
        {"only a bad key", "%zz=1", {}},
        {"bad value before a good pair", "location=%zz&gender=female", {{"gender", "female"}}},
        {"bad value after a good pair",
         "gender=female&location=T%C3%B3rs%zzhavn",
         {{"gender", "female"}}},
        {"bad pair between repeats", "a=1&a=%&a=3", {{"a", "1"}, {"a", "3"}}},
        {"semicolon drops its piece only", "a=1;b=2&c=3", {{"c", "3"}}},
        {"semicolon in value", "a=1&b=x;y", {{"a", "1"}}},
        {"escaped semicolon is fine", "b=x%3By", {{"b", "x;y"}}},
        {"UTF-8 comes back as UTF-8",
         "place=Sk%C3%A1lafj%C3%B8r%C3%B0ur+%28Eysturkommuna%29",
         {{"place", "Skálafjørður (Eysturkommuna)"}}},
        {"bytes come back as they are", "b=%FF%00", {{"b", std::string("\xFF\x00", 2)}}},
        {"raw non-ASCII is passed through", "place=Tórshavn", {{"place", "Tórshavn"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ParseQuery(c.raw).Pairs(), c.want);
    }
}

TEST(NextQueryPair, HandsOutThePairsAsSent) {
    struct Case {
        std::string_view raw;
        std::vector<std::string_view> want;
    };

    // Nothing is decoded or judged here: a=1;b=2 and b=%zz come out as they are, though ParseQuery
    // would drop both.
    const Case cases[] = {
        {"", {}},
        {"&&", {}},
        {"a=1&&b=%zz&", {"a=1", "b=%zz"}},
        {"q=two+words&k%20e=v%26w", {"q=two+words", "k%20e=v%26w"}},
        {"a=1;b=2&flag", {"a=1;b=2", "flag"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        std::string_view rest = c.raw;
        std::vector<std::string_view> got;
        // NextQueryPair moves rest forward past each pair it returns. An empty result means the
        // end, which works because empty pieces are skipped: a=1&&b=%zz& yields two pairs and then
        // nothing.
        for (std::string_view pair; !(pair = NextQueryPair(rest)).empty();)
            got.push_back(pair);
        EXPECT_EQ(got, c.want);
        // The walk must use up the input, a trailing & included.
        EXPECT_TRUE(rest.empty());
    }
}

TEST(QueryPairHasKey, ReadsTheKeyAsParseQueryDoes) {
    struct Case {
        std::string_view pair;
        bool want;  // whether it is a pair of "offset"
    };

    // The key is compared decoded and by exact case, so %6Fffset counts and Offset does not. A
    // piece ParseQuery would drop has no key at all, even when the broken part is in the value, as
    // in offset=%zz.
    const Case cases[] = {
        {"offset=5", true},    {"offset", true},       {"%6Fffset=5", true}, {"offset=x", true},
        {"offsets=5", false},  {"Offset=5", false},    {"off+set=5", false}, {"offset=%zz", false},
        {"offset=1;2", false}, {"%6Fffset%=5", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pair);
        EXPECT_EQ(QueryPairHasKey(c.pair, "offset"), c.want);
        // The same answer as decoding the pair on its own.
        EXPECT_EQ(ParseQuery(c.pair).Has("offset"), c.want);
    }
}

TEST(SplitTarget, ChecksOnlyThePathAndKeepsTheQueryAsSent) {
    struct Case {
        std::string_view name;
        std::string_view target;
        std::optional<TargetParts> want;  // nullopt: the target is malformed
    };

    // The path comes back twice, decoded in Path and as sent in RawPath: a%2Fb%20c becomes a/b c
    // in one and stays in the other. A bad escape, a raw space, # or | in the path makes the whole
    // target malformed, yet %zz, | and # after the question mark pass. Dot segments and doubled
    // slashes are left as they are.
    const Case cases[] = {
        {"path alone", "/health", TargetParts{.Path = "/health", .RawPath = "/health"}},
        {"root", "/", TargetParts{.Path = "/", .RawPath = "/"}},
        {"path and query", "/demo/registrations?gender=female&limit=3",
         TargetParts{.Path = "/demo/registrations",
                     .RawPath = "/demo/registrations",
                     .RawQuery = "gender=female&limit=3"}},
        {"bad escape in the query is kept", "/demo/registrations?location=%zz&gender=female",
         TargetParts{.Path = "/demo/registrations",
                     .RawPath = "/demo/registrations",
                     .RawQuery = "location=%zz&gender=female"}},
        {"bad key escape in the query is kept", "/a?%zz=1",
         TargetParts{.Path = "/a", .RawPath = "/a", .RawQuery = "%zz=1"}},
        {"lone percent and odd characters in the query", "/a?x=100%&y=|^{}#f",
         TargetParts{.Path = "/a", .RawPath = "/a", .RawQuery = "x=100%&y=|^{}#f"}},
        {"split at the first question mark", "/a?b=?c",
         TargetParts{.Path = "/a", .RawPath = "/a", .RawQuery = "b=?c"}},
        {"empty query", "/a?", TargetParts{.Path = "/a", .RawPath = "/a"}},
        {"path decoded, encoded slash included", "/api/v1/registrations/a%2Fb%20c?x=%2F",
         TargetParts{.Path = "/api/v1/registrations/a/b c",
                     .RawPath = "/api/v1/registrations/a%2Fb%20c",
                     .RawQuery = "x=%2F"}},
        {"unclean path is still a path", "/api/v1/../health?q",
         TargetParts{.Path = "/api/v1/../health", .RawPath = "/api/v1/../health", .RawQuery = "q"}},
        {"absolute form", "http://example.com:8080/a%20b?x=%zz",
         TargetParts{
             .Path = "/a b", .RawPath = "/a%20b", .RawQuery = "x=%zz", .Host = "example.com:8080"}},
        {"bad escape in the path", "/a%zz?x=1", std::nullopt},
        {"cut-off escape in the path", "/a%4", std::nullopt},
        {"bad escape at the end of the path", "/a%?x=1", std::nullopt},
        {"fragment in the path", "/a#b", std::nullopt},
        {"bad escape in an absolute path", "http://example.com/%zz?x=1", std::nullopt},
        {"every plain path character", "/az-AZ_09.~!$&'()*+,;=:@/x/?y",
         TargetParts{.Path = "/az-AZ_09.~!$&'()*+,;=:@/x/",
                     .RawPath = "/az-AZ_09.~!$&'()*+,;=:@/x/",
                     .RawQuery = "y"}},
        {"doubled slashes", "/a//b", TargetParts{.Path = "/a//b", .RawPath = "/a//b"}},
        {"a character outside paths", "/a|b", std::nullopt},
        {"a space", "/a b", std::nullopt},
        {"empty", "", std::nullopt},
        {"relative", "a/b?x=1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SplitTarget(c.target), c.want);
    }
}

TEST(Values, GetGivesFirstValueAndHasTellsPresence) {
    // The pair with %g0 is dropped while parsing, so bad is absent, not empty. Get gives the same
    // empty text for an empty value and a missing key; Has is what tells them apart.
    const Values q = ParseQuery("a=1&a=2&empty=&flag&bad=%g0");
    EXPECT_EQ(q.Get("a"), "1");
    EXPECT_TRUE(q.Has("empty"));
    EXPECT_EQ(q.Get("empty"), "");
    EXPECT_TRUE(q.Has("flag"));
    EXPECT_FALSE(q.Has("bad"));
    EXPECT_FALSE(q.Has("missing"));
    EXPECT_EQ(q.Get("missing"), "");
    EXPECT_FALSE(q.Has("A")) << "keys are compared exactly";
}

}  // namespace
}  // namespace quorvel::http
