#include "http/context.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quorvel::http {
namespace {

enum class keyA { role, id };
enum class keyB { role };

TEST(Context, FindsTheNewestValueUnderTheSameKeyOnly) {
    const Context empty;
    const Context first = empty.With(keyA::role, std::string("Reader"));
    const Context second =
        first.With(keyA::id, std::int64_t{7}).With(keyA::role, std::string("Admin"));

    EXPECT_EQ(*second.Value<std::string>(keyA::role), "Admin");
    EXPECT_EQ(*second.Value<std::int64_t>(keyA::id), 7);
    // The context a value was added to keeps what it held.
    EXPECT_EQ(*first.Value<std::string>(keyA::role), "Reader");
    EXPECT_EQ(first.Value<std::int64_t>(keyA::id), nullptr);
    EXPECT_EQ(empty.Value<std::string>(keyA::role), nullptr);
    // Another key type with the same value names another entry.
    EXPECT_EQ(second.Value<std::string>(keyB::role), nullptr);
    // The newest entry under a key decides, even when its value has another type.
    const Context retyped = second.With(keyA::role, 5);
    EXPECT_EQ(retyped.Value<std::string>(keyA::role), nullptr);
    EXPECT_EQ(*retyped.Value<int>(keyA::role), 5);
}

TEST(Context, ComparesKeysByValue) {
    struct textKey {
        std::string name;

        bool operator==(const textKey&) const = default;
    };

    const Context context = Context().With(textKey{"role"}, std::string("Admin"));
    EXPECT_EQ(*context.Value<std::string>(textKey{std::string("ro") + "le"}), "Admin");
    EXPECT_EQ(context.Value<std::string>(textKey{"Role"}), nullptr);
}

}  // namespace
}  // namespace quorvel::http
