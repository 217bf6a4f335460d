/*
 * Checks TrimmedEnv against one environment variable that the loop sets or clears for each row and
 * that is removed at the end.
 */
#include "base/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace quorvel::base {
namespace {

TEST(TrimmedEnv, TrimsWhiteSpaceAndReadsUnsetAsEmpty) {
    constexpr const char* key = "QUORVEL_ENV_TEST_VALUE";

    struct Case {
        std::string_view name;
        std::optional<std::string> raw;  // nullopt: unset
        std::string want;
    };

    const Case cases[] = {
        {"unset", std::nullopt, ""},
        {"empty", "", ""},
        {"blank", " \t\r\n", ""},
        {"Unicode blank", "\xC2\xA0\xE2\x80\xA8\xE3\x80\x80", ""},
        {"padded", "\t  s3cret pw \n", "s3cret pw"},
        {"Unicode padding", "\xE2\x80\x83value\xC2\x85", "value"},
        {"inner space kept", "a  b", "a  b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both branches matter: the variable outlives an iteration, so without unsetenv a row
        // marked unset could see a value left from before.
        if (c.raw)
            ::setenv(key, c.raw->c_str(), 1);
        else
            ::unsetenv(key);
        EXPECT_EQ(TrimmedEnv(key), c.want);
    }
    ::unsetenv(key);
}

}  // namespace
}  // namespace quorvel::base
