/*
 * Drives ReplacedPace with made-up instants and byte counts, so spans of up to 100 seconds are
 * covered without sleeping. One object sees the looks of a case in order, because the first look
 * at replaced data sets the start time and the start count that later looks are measured against.
 * Reset drops that start.
 */
#include "http/internal/pace.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>
#include <vector>

namespace quorvel::http::internal {
namespace {

using namespace std::chrono_literals;

// What the connection saw on one tick, and whether the pace keeps it.
struct Look {
    std::chrono::milliseconds at;  // since the first look
    std::uint64_t sent;
    bool replaced;
    bool keep;
};

TEST(ReplacedPace, HoldsOnlyAnswersOfReplacedDataToTheRateAfterTheGrace) {
    struct Case {
        std::string_view name;
        std::uint64_t rate;  // bytes a second; the grace is 500ms
        std::vector<Look> looks;
    };

    // Past the grace, the bytes sent since the start must reach the rate times the time over it:
    // 750ms is 250ms over, so 5000 + 250 = 5250 is kept and 5249 is not.
    const Case cases[] = {
        {"current data, however slow",
         1000,
         {{0ms, 0, false, true}, {10s, 1, false, true}, {100s, 2, false, true}}},
        {"replaced, slow, kept through the grace",
         1000,
         {{0ms, 0, true, true}, {250ms, 0, true, true}, {500ms, 0, true, true}}},
        {"replaced, slow, closed after the grace",
         1000,
         {{0ms, 5000, true, true}, {500ms, 5000, true, true}, {750ms, 5249, true, false}}},
        {"replaced, at the rate",
         1000,
         {{0ms, 5000, true, true}, {750ms, 5250, true, true}, {1500ms, 6000, true, true}}},
        {"the clock starts when the replacement is first seen",
         1000,
         {{0ms, 0, false, true},
          {5s, 10, true, true},
          {5500ms, 10, true, true},
          {6s, 509, true, false}}},
        {"a replaced answer that has gone out stops the clock",
         1000,
         {{0ms, 0, true, true},
          {400ms, 0, false, true},
          {5s, 0, true, true},
          {5400ms, 0, true, true}}},
        {"rate 0 keeps every answer", 0, {{0ms, 0, true, true}, {100s, 0, true, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pace for each case, since it remembers earlier looks.
        ReplacedPace pace(c.rate, 500ms);
        const Clock::time_point start = Clock::now();
        for (const auto& look : c.looks) {
            SCOPED_TRACE(look.at.count());
            EXPECT_EQ(pace.Keep(start + look.at, look.sent, look.replaced), look.keep);
        }
    }
}

TEST(ReplacedPace, ResetForgetsTheReplacementSeen) {
    ReplacedPace pace(1000, 500ms);
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(pace.Keep(start, 0, true));
    pace.Reset();
    // Counted from this look, not from the first one.
    EXPECT_TRUE(pace.Keep(start + 10s, 0, true));
    EXPECT_TRUE(pace.Keep(start + 10s + 500ms, 0, true));
    // Half a second past the new grace 500 bytes are due, and none went out.
    EXPECT_FALSE(pace.Keep(start + 11s, 0, true));
}

}  // namespace
}  // namespace quorvel::http::internal
