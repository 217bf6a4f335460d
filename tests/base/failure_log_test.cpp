/*
 * Drives FailureLog through runs of failures and checks both what it writes to standard error and
 * what it reports when a run ends. Most tests wrap their calls in linesOf, which captures the log
 * lines, and those that check lengths move a drivenClock by hand, so no test sleeps. The last test
 * checks FormatLasted, the text form of a run's length, by itself.
 */
#include "base/failure_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel::base {
namespace {

using namespace std::chrono_literals;

// The messages of the lines written while log ran, without their date and
// time prefix ("2009/01/23 01:23:23 ").
std::vector<std::string> linesOf(const std::function<void()>& log) {
    // The capture covers the whole process's standard error, so whatever any thread writes before
    // log returns counts as a line.
    testing::internal::CaptureStderr();
    log();
    std::istringstream output(testing::internal::GetCapturedStderr());
    std::vector<std::string> lines;
    constexpr std::size_t prefix = std::string_view("2009/01/23 01:23:23 ").size();
    // A line no longer than the prefix is kept whole, so unexpected output shows up in the
    // comparison instead of vanishing or making substr throw.
    for (std::string line; std::getline(output, line);)
        lines.push_back(line.size() > prefix ? line.substr(prefix) : line);
    return lines;
}

// A steady clock that the test moves.
struct drivenClock {
    std::chrono::steady_clock::time_point at{};

    // The returned function reads this object at each call, so the clock must outlive the
    // FailureLog using it; the tests declare it first.
    FailureLog::SteadyClock Source() {
        return [this] { return at; };
    }
};

const Error full = NewError("ERROR:  could not extend file: No space left on device");

// The clock also moves after the last failure, so the run is measured from the first Fail to End:
// 200 steps of 50 ms give 10s, where stopping at the last failure would give 9.95s. The second End
// finds no run and writes nothing.
TEST(FailureLog, LogsAFailureOnceWhenItBeginsAndOnceWhenItEndsWithItsCountAndLength) {
    drivenClock clock;
    FailureLog writes(clock.Source());
    const auto lines = linesOf([&] {
        for (int i = 0; i < 200; ++i) {
            writes.Fail(full, "store: a write failed: %v", full);
            clock.at += 50ms;
        }
        writes.End("store: writes succeed again; %d failed in %s");
        writes.End("store: writes succeed again; %d failed in %s");
    });
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "store: a write failed: ERROR:  could not extend file: No space left on "
                         "device",
                         "store: writes succeed again; 200 failed in 10s",
                     }));
    EXPECT_FALSE(writes.Failing());
}

// Finish closes a run without logging and returns its figures, or nullopt when nothing is failing.
// The idle hour lies between two runs and must be counted in neither: the second run starts at its
// own first Fail. The same reason is logged again there, because a new run forgets the reasons
// already seen.
TEST(FailureLog, AFailureAfterTheEndBeginsAgain) {
    drivenClock clock;
    FailureLog attempts(clock.Source());
    const Error refused = NewError("connection refused");
    std::vector<std::optional<FailureRun>> runs;
    const auto lines = linesOf([&] {
        attempts.Fail(refused, "cannot connect: %v", refused);
        clock.at += 1500ms;
        attempts.Fail(refused, "cannot connect: %v", refused);
        runs.push_back(attempts.Finish());
        clock.at += 1h;
        runs.push_back(attempts.Finish());
        attempts.Fail(refused, "cannot connect: %v", refused);
        EXPECT_TRUE(attempts.Failing());
        // An odd number of microseconds shows that the reported length is exact; rounding belongs
        // to FormatLasted.
        clock.at += 2345678us;
        runs.push_back(attempts.Finish());
    });
    EXPECT_EQ(lines, (std::vector<std::string>{"cannot connect: connection refused",
                                               "cannot connect: connection refused"}));
    const std::vector<std::optional<FailureRun>> want{
        FailureRun{.Failures = 2, .Lasted = 1500ms},
        std::nullopt,
        FailureRun{.Failures = 1, .Lasted = 2345678us},
    };
    EXPECT_EQ(runs, want);
}

// Two reasons more than MaxReasons are used, so the last two must stay unlogged. The second round
// brings the first reasons back after the others, which must not log them again: a reason is
// remembered for the whole run, not just compared with the one before it.
TEST(FailureLog, ANewReasonIsLoggedOnceAndOnlyTheFirstFewAre) {
    FailureLog log;
    std::vector<Error> reasons;
    for (std::size_t i = 0; i < FailureLog::MaxReasons + 2; ++i)
        reasons.push_back(NewError("reason " + std::to_string(i)));
    std::vector<std::string> want;
    for (std::size_t i = 0; i < FailureLog::MaxReasons; ++i)
        want.push_back("failed: reason " + std::to_string(i));
    std::optional<FailureRun> run;
    const auto lines = linesOf([&] {
        // Each reason twice, and the first reasons again after the others.
        for (int round = 0; round < 2; ++round) {
            for (const Error& why : reasons) {
                log.Fail(why, "failed: %v", why);
                log.Fail(why, "failed: %v", why);
            }
        }
        run = log.Finish();
    });
    EXPECT_EQ(lines, want);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->Failures, 4 * reasons.size()) << "every failure counts, logged or not";
}

// The caller's 7 fills the first placeholder, and the count and length are added after it. The
// first End comes before any failure, so it writes nothing even though it has an argument of its
// own.
TEST(FailureLog, EndPutsItsOwnArgumentsBeforeTheCountAndLength) {
    drivenClock clock;
    FailureLog attempts(clock.Source());
    const auto lines = linesOf([&] {
        attempts.End("connected again at version %d; %d attempts failed in %s", 7);
        attempts.Fail(full, "cannot connect: %v", full);
        clock.at += 61500ms;
        attempts.End("connected again at version %d; %d attempts failed in %s", 7);
    });
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "cannot connect: ERROR:  could not extend file: No space left on device",
                         "connected again at version 7; 1 attempts failed in 1m1.5s",
                     }));
}

TEST(FailureLog, CountsEveryFailureOfThreadsFailingAtOnceAndLogsOneLine) {
    FailureLog log;
    constexpr int threads = 8;
    constexpr int each = 2000;
    std::optional<FailureRun> run;
    const auto lines = linesOf([&] {
        std::vector<std::jthread> failing;
        for (int t = 0; t < threads; ++t)
            failing.emplace_back([&] {
                for (int i = 0; i < each; ++i)
                    log.Fail(full, "failed: %v", full);
            });
        // Clearing the vector joins the threads. Finishing earlier could end the run midway, and a
        // later failure would then begin another run with a second line and part of the count.
        failing.clear();
        run = log.Finish();
    });
    EXPECT_EQ(lines.size(), 1u);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->Failures, std::uint64_t{threads} * each);
}

// Lengths are rounded to the nearest millisecond before they are split into units: 1234567891ns
// becomes 1.235s, and 999600us carries over to a full 1s. Under half a millisecond gives 0s. A
// zero unit between two others is still written, as in 3h0m2s.
TEST(FormatLasted, WritesTheLengthToTheMillisecond) {
    struct Case {
        std::chrono::nanoseconds lasted;
        std::string_view want;
    };

    const Case cases[] = {
        {0ns, "0s"},      {400us, "0s"},    {12300ms, "12.3s"}, {1234567891ns, "1.235s"},
        {999600us, "1s"}, {250ms, "250ms"}, {125s, "2m5s"},     {3h + 2s, "3h0m2s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(FormatLasted(c.lasted), c.want);
    }
}

}  // namespace
}  // namespace quorvel::base
