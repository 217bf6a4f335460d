/*
 * Checks the text that Printf and Fatalf write to standard error. A test passes a logging call to
 * capture, which returns the raw output, and messageOf then checks the time prefix and final
 * newline and hands back the message between them. The one test that checks the time itself uses
 * localZone to change the process's zone and prefixAt to compute the expected prefix independently
 * of that zone. Both the capture and TZ are process-wide state, so a capture must finish before
 * the next begins, and threads that log must be joined inside it.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel::base {
namespace {

// The message of one written line: the text between the
// "YYYY/MM/DD hh:mm:ss " prefix and the final newline, or nullopt when the
// output does not have that shape.
std::optional<std::string> messageOf(std::string_view output) {
    // A 'd' stands for a decimal digit, and the other characters must match themselves. The shape
    // is 20 characters long.
    constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
    // The size test comes first, so back() is not called on empty output. The shortest output that
    // passes has 21 characters, the prefix and a newline, and yields an empty message rather than
    // nullopt.
    if (output.size() <= shape.size() || output.back() != '\n')
        return std::nullopt;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool fits =
            shape[i] == 'd' ? output[i] >= '0' && output[i] <= '9' : output[i] == shape[i];
        if (!fits)
            return std::nullopt;
    }
    // Just one newline is cut from the end, so newlines inside the message reach the caller.
    output.remove_prefix(shape.size());
    output.remove_suffix(1);
    return std::string(output);
}

// What one logging call wrote to standard error.
std::string capture(const std::function<void()>& log) {
    // GoogleTest allows one stderr capture at a time. GetCapturedStderr ends it, so log must have
    // finished its writing by the time it returns.
    testing::internal::CaptureStderr();
    log();
    return testing::internal::GetCapturedStderr();
}

TEST(Printf, WritesOneLineWithTheTimePrefix) {
    const std::string got = capture([] { Printf("Serving on %s", ":8080"); });
    EXPECT_EQ(messageOf(got), "Serving on :8080") << got;
}

// Sets the local time zone for one test and puts the old one back.
class localZone {
public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may not stay valid once the environment changes. tzset makes the C library read the new TZ.
    explicit localZone(const char* zone) {
        if (const char* old = std::getenv("TZ"))
            saved = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }

    // A copy would restore TZ a second time, at a moment when another zone may be in force.
    localZone(const localZone&) = delete;
    localZone& operator=(const localZone&) = delete;

    ~localZone() {
        if (saved)
            ::setenv("TZ", saved->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Holds nullopt if TZ was not set at all, which the destructor must tell apart from an empty
    // value: it then removes the variable instead of setting it.
    std::optional<std::string> saved;
};

// The prefix for instant t seen from a zone east of UTC by offset seconds.
std::string prefixAt(std::time_t t, long offset) {
    // Shifting the instant and formatting it as UTC gives local wall time without consulting TZ,
    // so the expected text does not rest on the zone setting under test.
    const std::time_t shifted = t + offset;
    std::tm utc{};
    gmtime_r(&shifted, &utc);
    // The prefix takes 20 characters and a terminator. strftime returns the length without the
    // terminator, which becomes the length of the string.
    char text[32];
    return std::string(text, std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &utc));
}

TEST(Printf, PrefixIsInLocalTime) {
    // Fourteen hours east of UTC, so a prefix in UTC could never match.
    const localZone zone("QRV-14");
    // The clock may tick between this reading and the log call, so each second from before to
    // after counts as a match.
    const std::time_t before = std::time(nullptr);
    const std::string got = capture([] { Printf("tick"); });
    const std::time_t after = std::time(nullptr);
    bool matched = false;
    for (std::time_t t = before; t <= after && !matched; ++t)
        matched = got == prefixAt(t, 14 * 3600) + "tick\n";
    EXPECT_TRUE(matched) << got << " is not " << prefixAt(before, 14 * 3600);
}

TEST(Printf, FormatsItsArguments) {
    // The lambdas in the table capture these two by reference, so they must outlive the loop that
    // runs them.
    const std::string owned = "prod";
    const Error failure = NewError("address already in use");

    struct Case {
        std::string_view name;
        std::function<void()> log;
        std::string_view want;
    };

    // Mismatched arguments do not fail the call but leave a marker in the text, in the style of
    // Go's fmt: a verb without an argument becomes %!d(MISSING), and spare arguments are listed
    // with their types after %!(EXTRA.
    const Case cases[] = {
        {"plain text", [] { Printf("ready"); }, "ready"},
        {"two strings",
         [&] { Printf("Overriding api.port from config (%s) with flag value (%s)", ":80", owned); },
         "Overriding api.port from config (:80) with flag value (prod)"},
        {"string view", [] { Printf("[%s]", std::string_view("view")); }, "[view]"},
        {"error with %v", [&] { Printf("ERROR: Failed to start server: %v", failure); },
         "ERROR: Failed to start server: address already in use"},
        {"error with %s", [&] { Printf("%s", failure); }, "address already in use"},
        {"integers",
         [] { Printf("%d rows, %d left, %v", 42, -7, std::uint64_t{18446744073709551615u}); },
         "42 rows, -7 left, 18446744073709551615"},
        {"most negative", [] { Printf("%d", std::numeric_limits<long long>::min()); },
         "-9223372036854775808"},
        {"bool", [] { Printf("%v/%s", true, false); }, "true/false"},
        {"percent", [] { Printf("100%% of %d", 3); }, "100% of 3"},
        {"missing argument", [] { Printf("a=%s b=%d", "x"); }, "a=x b=%!d(MISSING)"},
        {"extra arguments", [] { Printf("a=%s", "x", "y", 5); }, "a=x%!(EXTRA string=y, int=5)"},
        {"text for %d", [] { Printf("%d", "abc"); }, "%!d(string=abc)"},
        {"unknown verb", [] { Printf("%q", 5); }, "%!q(int=5)"},
        {"trailing percent", [] { Printf("50%"); }, "50%!(NOVERB)"},
        {"null C string", [] { Printf("%s", static_cast<const char*>(nullptr)); }, "<nil>"},
        {"empty message", [] { Printf(""); }, ""},
        {"braces are plain text", [] { Printf("{} %s {}", "x"); }, "{} x {}"},
        {"own newline not doubled", [] { Printf("done\n"); }, "done"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = capture(c.log);
        EXPECT_EQ(messageOf(got), c.want) << got;
    }
}

TEST(Printf, KeepsInnerNewlinesInOneLine) {
    const std::string got = capture([] { Printf("first\nsecond"); });
    EXPECT_EQ(messageOf(got), "first\nsecond") << got;
}

TEST(Printf, LinesFromManyThreadsStayWhole) {
    constexpr int threads = 8;
    constexpr int lines = 200;
    const std::string padding(64, 'x');
    // The workers are joined inside the captured function, so the last line is written before the
    // capture ends.
    const std::string got = capture([&] {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([t, &padding] {
                for (int i = 0; i < lines; ++i)
                    Printf("worker %d line %d %s", t, i, padding);
            });
        }
        for (auto& w : workers)
            w.join();
    });
    // The order of lines between threads is not fixed, so contents are compared as multisets. A
    // lost, doubled or mixed line among the 8 * 200 = 1600 still shows up as a difference.
    std::multiset<std::string> want;
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < lines; ++i)
            want.insert("worker " + std::to_string(t) + " line " + std::to_string(i) + " " +
                        padding);
    }
    std::multiset<std::string> seen;
    std::istringstream in(got);
    for (std::string line; std::getline(in, line);) {
        // getline removes the newline that messageOf insists on, so it is put back.
        const auto message = messageOf(line + "\n");
        ASSERT_TRUE(message) << line;
        seen.insert(*message);
    }
    EXPECT_EQ(seen, want);
}

TEST(FatalfDeathTest, WritesTheLineThenExitsWithStatusOne) {
    // In this style the child process runs the test binary afresh up to the death test, instead of
    // continuing from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Fatalf ends its process, so it runs in a child whose status and stderr are examined. The raw
    // string holds a real line break before the $, which makes the final newline part of the
    // match.
    EXPECT_EXIT(
        Fatalf("ERROR: Failed to start server: %v", NewError("port in use")),
        testing::ExitedWithCode(1),
        R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ERROR: Failed to start server: port in use
$)");
}

}  // namespace
}  // namespace quorvel::base
