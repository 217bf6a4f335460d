/*
 * Checks how settings are read from environment variables: first the helpers that parse one value
 * each, then LoadConfig, which builds the whole Config, and last the API key kept for the process.
 * Each case sets its variables through ScopedEnv, which puts the old values back when it goes out
 * of scope. Tables pair a raw text with the value wanted, and unusable texts are expected to give
 * the fallback rather than an error.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

namespace quorvel::config {
namespace {

using namespace std::chrono_literals;

// Sets one variable for the life of a test and restores the old value after.
class ScopedEnv {
public:
    // With nullopt the variable is removed, which is how a test gets a truly unset variable
    // whatever the machine running it has set. The key is kept as a pointer, so it must outlive
    // the object; the tests pass literals.
    ScopedEnv(const char* key, std::optional<std::string> value)
        : key(key) {
        // The old text is copied before the variable changes, since the pointer from getenv may
        // not survive setenv. An old value that was empty is still a value, so previous tells it
        // apart from unset.
        if (const char* old = std::getenv(key))
            previous = old;
        if (value)
            ::setenv(key, value->c_str(), 1);
        else
            ::unsetenv(key);
    }

    ~ScopedEnv() {
        if (previous)
            ::setenv(key, previous->c_str(), 1);
        else
            ::unsetenv(key);
    }

private:
    const char* key;
    std::optional<std::string> previous;
};

// Blank covers Unicode spaces as well as ASCII ones, and a blank value counts as unset. Only the
// ends are trimmed: the space inside "a b" stays.
TEST(envString, TrimsAndFallsBackWhenBlank) {
    struct Case {
        std::optional<std::string> raw;
        std::string want;
    };

    const Case cases[] = {
        {std::nullopt, "quorvel"},
        {"", "quorvel"},
        {"   ", "quorvel"},
        {"\t\n", "quorvel"},
        {"\xC2\xA0\xE3\x80\x80", "quorvel"},  // no-break space and ideographic space
        {"  demo  ", "demo"},
        {"a b", "a b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw.value_or("<unset>"));
        ScopedEnv env("QUORVEL_TEST_VALUE", c.raw);
        EXPECT_EQ(envString("QUORVEL_TEST_VALUE", "quorvel"), c.want);
    }
}

// The fallback 546 differs from every number accepted here, so a result of 546 can only mean
// refusal. The largest signed 64-bit value is accepted, and one more falls back instead of
// wrapping or being capped. Zero is refused like a negative number, and a number followed by other
// text is refused as a whole.
TEST(envInt, AcceptsOnlyPositiveDecimalIntegers) {
    struct Case {
        std::string raw;
        std::int64_t want;
    };

    const Case cases[] = {
        {"20", 20},    {"  20 ", 20},
        {"+7", 7},     {"9223372036854775807", 9223372036854775807},
        {"0", 546},    {"-5", 546},
        {"abc", 546},  {"1.5", 546},
        {"12.5", 546}, {"1e3", 546},
        {"0x10", 546}, {"+-5", 546},
        {"+", 546},    {"9223372036854775808", 546},
        {"2 0", 546},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        ScopedEnv env("QUORVEL_TEST_VALUE", c.raw);
        EXPECT_EQ(envInt("QUORVEL_TEST_VALUE", 546), c.want);
    }
}

// Zero and negative durations are passed through here, so a setting that cannot use them has to
// refuse them itself. 99999999999h is about 3.6e20 microseconds, past the signed 64-bit range, and
// gives the fallback.
TEST(envDuration, ReturnsAnyParsedDurationAndFallsBackOtherwise) {
    struct Case {
        std::string raw;
        base::Duration want;
    };

    const Case cases[] = {
        {"90s", 90s},     {" 1h30m ", 90min}, {"1.5h", 90min}, {"0", 0s},   {"-5m", -5min},
        {"500ms", 500ms}, {"600", 10min},     {"10x", 10min},  {"", 10min}, {"99999999999h", 10min},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        ScopedEnv env("QUORVEL_TEST_VALUE", c.raw);
        EXPECT_EQ(envDuration("QUORVEL_TEST_VALUE", 10min), c.want);
    }
}

// Each recognised word is paired with the opposite fallback, so a reader that ignored the word
// would fail. For unknown or blank texts the wanted value is the fallback itself.
TEST(envBool, ReadsSwitchWordsInAnyCaseAndFallsBackOtherwise) {
    struct Case {
        std::optional<std::string> raw;
        bool fallback;
        bool want;
    };

    const Case cases[] = {
        {"1", false, true},     {" on ", false, true},   {"TRUE", false, true},
        {"Yes", false, true},   {"0", true, false},      {"off", true, false},
        {"False", true, false}, {"NO", true, false},     {std::nullopt, true, true},
        {"  ", false, false},   {"enabled", true, true}, {"2", false, false},
        {"o n", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw.value_or("<unset>"));
        ScopedEnv env("QUORVEL_TEST_VALUE", c.raw);
        EXPECT_EQ(envBool("QUORVEL_TEST_VALUE", c.fallback), c.want);
    }
}

// Every variable is put in a known state first, so settings of the machine running the test cannot
// leak in. DATABASE_URL is blank rather than unset, which must also give an empty URL.
TEST(LoadConfig, UsesDefaultsForAnEmptyEnvironment) {
    ScopedEnv a("APP_ENV", std::nullopt), b("APP_NAME", std::nullopt), c("PORT", std::nullopt),
        d("BASE_URL", std::nullopt), e("JWT_SECRET", std::nullopt), f("DATASET_SIZE", std::nullopt),
        g("RESET_INTERVAL", std::nullopt), h("HTTP_LOOPS", std::nullopt),
        i("ACCESS_LOG", std::nullopt), j("DATABASE_URL", " "), k("LOGIN_LIMIT", std::nullopt),
        l("TRUSTED_PROXIES", std::nullopt), m("REPLACED_ANSWER_RATE", std::nullopt),
        n("WRITE_DEADLINE", std::nullopt);
    const Config want{
        .Environment = "dev",
        .API = {.Name = "quorvel", .Port = ":8080", .BaseURL = "http://localhost:8080"},
        .Auth = {.JWTSecret = "", .LoginLimit = 0},
        .Dataset = {.Size = 546, .ResetInterval = 10min},
        .HTTP = {.Loops = 0,
                 .AccessLog = false,
                 .TrustedProxies = "",
                 .ReplacedAnswerRate = 500'000},
        .Database = {.URL = "", .WriteDeadline = 5s},
    };
    EXPECT_EQ(LoadConfig(), want);
}

// Every value differs from its default, so a setting that was not read shows up in the comparison.
// Spaces around a value are dropped, but the one after the comma in TRUSTED_PROXIES stays, leaving
// that list to be split elsewhere.
TEST(LoadConfig, ReadsEverySetting) {
    ScopedEnv a("APP_ENV", "prod"), b("APP_NAME", " demo "), c("PORT", "127.0.0.1:9000"),
        d("BASE_URL", "http://example.test"), e("JWT_SECRET", " s3cret "), f("DATASET_SIZE", "20"),
        g("RESET_INTERVAL", "90s"), h("HTTP_LOOPS", " 3 "), i("ACCESS_LOG", " On "),
        j("DATABASE_URL", " postgresql://quorvel@db.test/demo "), k("LOGIN_LIMIT", " 10 "),
        l("TRUSTED_PROXIES", " 127.0.0.1, 10.0.0.0/8 "), m("REPLACED_ANSWER_RATE", " 2000000 "),
        n("WRITE_DEADLINE", " 750ms ");
    const Config want{
        .Environment = "prod",
        .API = {.Name = "demo", .Port = "127.0.0.1:9000", .BaseURL = "http://example.test"},
        .Auth = {.JWTSecret = "s3cret", .LoginLimit = 10},
        .Dataset = {.Size = 20, .ResetInterval = 90s},
        .HTTP = {.Loops = 3,
                 .AccessLog = true,
                 .TrustedProxies = "127.0.0.1, 10.0.0.0/8",
                 .ReplacedAnswerRate = 2'000'000},
        .Database = {.URL = "postgresql://quorvel@db.test/demo", .WriteDeadline = 750ms},
    };
    EXPECT_EQ(LoadConfig(), want);
}

// Too large a count is cut to 1024 instead of being refused, while zero, negative and non-numeric
// texts give 0, the same as when the variable is unset.
TEST(LoadConfig, CapsTheEventLoopsAndFallsBackOnUnusableCounts) {
    struct Case {
        std::string raw;
        std::int64_t want;
    };

    const Case cases[] = {{"1024", 1024}, {"5000", 1024}, {"0", 0}, {"-2", 0}, {"two", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        ScopedEnv env("HTTP_LOOPS", c.raw);
        EXPECT_EQ(LoadConfig().HTTP.Loops, c.want);
    }
}

// An unusable limit ends as 0, the value that also stands for no limit, so a mistyped number turns
// limiting off without an error.
TEST(LoadConfig, LeavesLoginsUnlimitedForAnUnusableLoginLimit) {
    struct Case {
        std::string raw;
        std::int64_t want;
    };

    const Case cases[] = {{"10", 10}, {"0", 0}, {"-3", 0}, {"ten", 0}, {"2.5", 0}, {" ", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        ScopedEnv env("LOGIN_LIMIT", c.raw);
        EXPECT_EQ(LoadConfig().Auth.LoginLimit, c.want);
    }
}

// Unlike the login limit, 0 does not switch this one off: it gives the default of 500,000 like any
// other unusable text.
TEST(LoadConfig, KeepsAPaceForReplacedAnswersWhateverIsSet) {
    const std::string_view unusable[] = {"0", "-5", "fast", "1.5", ""};
    for (const auto raw : unusable) {
        SCOPED_TRACE(raw);
        ScopedEnv env("REPLACED_ANSWER_RATE", std::string(raw));
        EXPECT_EQ(LoadConfig().HTTP.ReplacedAnswerRate, 500'000);
    }
}

// The rule is stricter than envDuration alone: "0", "0ms" and "-1s" parse as durations but still
// give 5s, so a write always has a positive bound. "750" has no unit and falls back too, while
// 250us shows that very short deadlines are taken as they are.
TEST(LoadConfig, BoundsWritesByFiveSecondsForAnUnusableWriteDeadline) {
    struct Case {
        std::string raw;
        base::Duration want;
    };

    const Case cases[] = {
        {"2s", 2s},  {"1.5s", 1500ms}, {"1m", 1min}, {"250us", 250us}, {"0", 5s},
        {"-1s", 5s}, {"0ms", 5s},      {"soon", 5s}, {"750", 5s},      {" ", 5s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        ScopedEnv env("WRITE_DEADLINE", c.raw);
        EXPECT_EQ(LoadConfig().Database.WriteDeadline, c.want);
    }
}

// The key is shared by the whole process, so the order of calls matters: "k" is set between the
// two clearing calls to give the second something to clear. Ending on an empty key leaves none
// behind for tests that run later in the same process.
TEST(SetAPIKey, StoresNonBlankValuesAndClearsOnBlank) {
    SetAPIKey("key");
    EXPECT_EQ(ApiKey(), "key");
    SetAPIKey("  \t");
    EXPECT_EQ(ApiKey(), "");
    SetAPIKey("k");
    EXPECT_EQ(ApiKey(), "k");
    SetAPIKey("");
    EXPECT_EQ(ApiKey(), "");
}

}  // namespace
}  // namespace quorvel::config
