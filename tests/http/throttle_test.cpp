#include "http/throttle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quorvel::http {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

// A throttle on a clock that moves only when the test says so.
class ThrottleTest : public testing::Test {
protected:
    Throttle make(std::int64_t perMinute, std::size_t addresses = 32768) {
        return Throttle(
            {.PerMinute = perMinute, .Addresses = addresses, .Now = [this] { return now; }});
    }

    // Attempts count times from client, each settled as failed or not when admitted; the
    // admissions.
    static std::vector<Throttle::Admission> attempt(Throttle& throttle, std::string_view client,
                                                    int count, bool fail) {
        std::vector<Throttle::Admission> got;
        for (int i = 0; i < count; ++i) {
            got.push_back(throttle.Admit(ip::make_address(client)));
            if (got.back().Admitted)
                fail ? throttle.CountFailure(got.back()) : throttle.Release(got.back());
        }
        return got;
    }

    static int admittedIn(const std::vector<Throttle::Admission>& admissions) {
        int n = 0;
        for (const auto& a : admissions)
            n += a.Admitted ? 1 : 0;
        return n;
    }

    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
};

TEST_F(ThrottleTest, AdmitsTheBurstThenOneFailureAsEachRefills) {
    // Ten a minute: a burst of ten, then one every six seconds.
    struct Step {
        std::string name;
        std::chrono::milliseconds advance;
        int attempts;
        bool fail;
        int wantAdmitted;
        std::chrono::seconds wantRetryAfter;  // of the last attempt, when it was refused
    };

    const Step steps[] = {
        {"under the limit", 0ms, 9, true, 9, 0s},
        {"at the limit", 0ms, 1, true, 1, 0s},
        {"over the limit", 0ms, 3, true, 0, 6s},
        {"over the limit, attempts that would succeed", 0ms, 2, false, 0, 6s},
        {"whole seconds, rounded up", 500ms, 1, true, 0, 6s},
        {"one second before the refill", 4500ms, 1, true, 0, 1s},
        {"one failure refilled", 1s, 2, true, 1, 6s},
        {"a minute refills the whole burst", 60s, 11, true, 10, 6s},
        {"the refill never exceeds the burst", 10min, 12, true, 10, 6s},
    };
    auto throttle = make(10);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        now += step.advance;
        const auto got = attempt(throttle, "192.0.2.1", step.attempts, step.fail);
        EXPECT_EQ(admittedIn(got), step.wantAdmitted);
        if (!got.back().Admitted) {
            EXPECT_EQ(got.back().RetryAfter, step.wantRetryAfter);
        }
    }
    EXPECT_EQ(throttle.Refused(), 3 + 2 + 1 + 1 + 1 + 1 + 2);
}

TEST_F(ThrottleTest, SuccessesCostNothing) {
    auto throttle = make(10);
    EXPECT_EQ(admittedIn(attempt(throttle, "192.0.2.1", 100, false)), 100);
    EXPECT_EQ(admittedIn(attempt(throttle, "192.0.2.1", 9, true)), 9);
    // With part of the budget spent, a success is charged in advance and given back.
    EXPECT_EQ(admittedIn(attempt(throttle, "192.0.2.1", 100, false)), 100);
    EXPECT_EQ(admittedIn(attempt(throttle, "192.0.2.1", 2, true)), 1);
}

TEST_F(ThrottleTest, AttemptsInFlightCannotOverdrawTheBudget) {
    auto throttle = make(10);
    attempt(throttle, "192.0.2.1", 6, true);
    // Eight attempts admitted at once, before any is settled, as on eight event loops.
    std::vector<Throttle::Admission> inFlight;
    for (int i = 0; i < 8; ++i)
        inFlight.push_back(throttle.Admit(ip::make_address("192.0.2.1")));
    EXPECT_EQ(admittedIn(inFlight), 4);
    for (const auto& a : inFlight)
        throttle.CountFailure(a);
    EXPECT_EQ(admittedIn(attempt(throttle, "192.0.2.1", 1, true)), 0);
}

TEST_F(ThrottleTest, EachAddressHasItsOwnBudgetAndIPv6CountsBy64) {
    struct Case {
        std::string name;
        std::string spent;
        std::string other;
        bool shares;
    };

    const Case cases[] = {
        {"another IPv4 address", "192.0.2.1", "192.0.2.2", false},
        {"the same IPv4 address written as IPv6", "192.0.2.1", "::ffff:192.0.2.1", true},
        {"the same /64", "2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},
        {"the next /64", "2001:db8:1:2::1", "2001:db8:1:3::1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto throttle = make(3);
        attempt(throttle, c.spent, 3, true);
        EXPECT_FALSE(throttle.Admit(ip::make_address(c.spent)).Admitted);
        EXPECT_EQ(throttle.Admit(ip::make_address(c.other)).Admitted, !c.shares);
    }
}

TEST_F(ThrottleTest, AFullTablePushesOutTheAddressWithTheMostBudgetLeft) {
    // One set of eight slots: every address competes for them.
    auto throttle = make(10, 8);
    const auto spent = ip::make_address("192.0.2.1");
    attempt(throttle, "192.0.2.1", 10, true);
    ASSERT_FALSE(throttle.Admit(spent).Admitted);
    // A thousand addresses failing once each push one another out, never the spent one.
    for (int i = 0; i < 1000; ++i)
        attempt(throttle, "198.51." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1),
                1, true);
    EXPECT_FALSE(throttle.Admit(spent).Admitted);
    // Only once every other slot holds an address spent later does it go: the price of its ten
    // failures back is seventy from others, and one more.
    now += 1s;
    for (int i = 1; i <= 7; ++i)
        attempt(throttle, "203.0.113." + std::to_string(i), 10, true);
    EXPECT_FALSE(throttle.Admit(spent).Admitted);
    attempt(throttle, "203.0.113.8", 1, true);
    EXPECT_TRUE(throttle.Admit(spent).Admitted);
}

}  // namespace
}  // namespace quorvel::http
