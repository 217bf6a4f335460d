#include "http/header.hpp"

#include "http/context.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::http {
namespace {

TEST(Header, KeepsRepeatedFieldsInOrderAndMatchesNamesWithoutCase) {
    Header h;
    h.Add("Authorization", "first");
    h.Add("X-Other", "x");
    h.Add("authorization", "second");
    EXPECT_EQ(h.Get("AUTHORIZATION"), "first");
    EXPECT_EQ(h.Values("Authorization"), (std::vector<std::string_view>{"first", "second"}));
    EXPECT_TRUE(h.Has("x-other"));
    EXPECT_EQ(h.Get("Missing"), "");

    h.Set("AUTHORIZATION", "only");
    EXPECT_EQ(h.Values("authorization"), (std::vector<std::string_view>{"only"}));
    EXPECT_EQ(h.Fields().front().first, "Authorization");  // Set keeps the first field's place

    h.Del("x-OTHER");
    EXPECT_FALSE(h.Has("X-Other"));
    EXPECT_EQ(h.Fields().size(), 1u);
}

enum class keyA { role };
enum class keyB { role };

TEST(Context, KeysMatchByTypeAndValue) {
    const Context empty;
    const Context withRole = empty.With(keyA::role, std::string("Admin"));
    const Context both = withRole.With(keyB::role, 7);

    EXPECT_EQ(empty.Value<std::string>(keyA::role), nullptr);
    ASSERT_NE(both.Value<std::string>(keyA::role), nullptr);
    EXPECT_EQ(*both.Value<std::string>(keyA::role), "Admin");
    ASSERT_NE(both.Value<int>(keyB::role), nullptr);
    EXPECT_EQ(*both.Value<int>(keyB::role), 7);
    // The same key asked for with another value type is absent, not a crash.
    EXPECT_EQ(both.Value<std::string>(keyB::role), nullptr);
    // Deriving does not change the parent.
    EXPECT_EQ(withRole.Value<int>(keyB::role), nullptr);

    const Context shadowed = both.With(keyA::role, std::string("Reader"));
    EXPECT_EQ(*shadowed.Value<std::string>(keyA::role), "Reader");
    EXPECT_EQ(*both.Value<std::string>(keyA::role), "Admin");
}

TEST(Header, StartsEmptyAfterClear) {
    Header h;
    h.Add("Authorization", "Bearer a-long-token-value-that-needs-the-heap");
    h.Add("X-Two", "2");
    h.Clear();
    EXPECT_TRUE(h.Fields().empty());
    EXPECT_FALSE(h.Has("Authorization"));
    h.Add("Accept", "text/plain");
    h.Set("X-Two", "again");
    h.Del("Accept");
    const std::vector<Header::Field> want{{"X-Two", "again"}};
    EXPECT_EQ(h.Fields(), want);
}

}  // namespace
}  // namespace quorvel::http
