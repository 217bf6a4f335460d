#include "http/query.hpp"

#include <gtest/gtest.h>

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

TEST(Values, GetGivesFirstValueAndHasTellsPresence) {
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
