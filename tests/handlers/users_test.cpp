#include "auth/users.hpp"

#include "config/config.hpp"
#include "handlers/handlers.hpp"
#include "store/memory.hpp"
#include "support/recorder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

namespace quorvel::handlers {
namespace {

using namespace std::chrono_literals;

// Logins through a handler set whose throttle allows three failures a minute per address and
// believes X-Forwarded-For from 127.0.0.1, on a clock the test moves.
class ThrottledLogin : public testing::Test {
protected:
    void SetUp() override {
        ::setenv("READER_PASSWORD", "reader-pw", 1);
        config::SetAPIKey("users-test-key");
        throttle = std::make_shared<http::Throttle>(http::ThrottleOptions{
            .PerMinute = 3, .Proxies = http::TrustedProxies::Parse("127.0.0.1"), .Now = [this] {
                return now;
            }});
        auto h = New({.Store = store::NewMemoryStore(1, 10min),
                      .Users = auth::NewStaticUserStore(),
                      .LoginThrottle = throttle});
        ASSERT_TRUE(h);
        handler = *h;
    }

    void TearDown() override {
        ::unsetenv("READER_PASSWORD");
        config::SetAPIKey("");
    }

    std::shared_ptr<http::Throttle> throttle;
    std::shared_ptr<const Handler> handler;
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
};

TEST_F(ThrottledLogin, RefusesAnAddressOverItsFailuresUntilTheBudgetRefills) {
    struct Step {
        std::string name;
        std::chrono::seconds advance;
        std::string peer;
        std::string forwarded;  // X-Forwarded-For, when not empty
        bool rightPassword;
        int wantStatus;
        std::string wantRetryAfter;
    };

    const std::string client = "203.0.113.1:50000";
    const std::string proxy = "127.0.0.1:40000";
    const Step steps[] = {
        {"under the limit", 0s, client, "", false, 401, ""},
        {"under the limit, a success costs nothing", 0s, client, "", true, 200, ""},
        {"under the limit, again", 0s, client, "", false, 401, ""},
        {"at the limit", 0s, client, "", false, 401, ""},
        {"over the limit", 0s, client, "", false, 429, "20"},
        {"over the limit, the right password too", 0s, client, "", true, 429, "20"},
        {"another address meanwhile", 0s, "203.0.113.2:50000", "", true, 200, ""},
        {"an untrusted peer cannot name another client", 0s, client, "198.51.100.7", true, 429,
         "20"},
        {"whole seconds until the refill", 7s, client, "", true, 429, "13"},
        {"refilled by one failure", 13s, client, "", false, 401, ""},
        {"spent again", 0s, client, "", true, 429, "20"},
        {"behind the trusted proxy, its client counts", 0s, proxy, "198.51.100.7", false, 401, ""},
        {"behind the proxy, again", 0s, proxy, "198.51.100.7", false, 401, ""},
        {"behind the proxy, at the limit", 0s, proxy, "198.51.100.7", false, 401, ""},
        {"behind the proxy, over the limit", 0s, proxy, "198.51.100.7", true, 429, "20"},
        {"a forged entry left of the client changes nothing", 0s, proxy, "192.0.2.50, 198.51.100.7",
         true, 429, "20"},
        {"the proxy's other clients answer as usual", 0s, proxy, "198.51.100.8", true, 200, ""},
        {"a minute refills the whole budget", 60s, client, "", true, 200, ""},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        now += step.advance;
        http::Request r{.Method = "POST",
                        .Path = "/login",
                        .Body = std::string(R"({"user_name":"reader","password":")") +
                                (step.rightPassword ? "reader-pw" : "guess") + "\"}",
                        .RemoteAddr = step.peer};
        r.Header.Set("Content-Type", "application/json");
        if (!step.forwarded.empty())
            r.Header.Set("X-Forwarded-For", step.forwarded);
        support::Recorder w;
        handler->Login(w, r);
        EXPECT_EQ(w.Status, step.wantStatus);
        EXPECT_EQ(w.SentHeader.Get("Retry-After"), step.wantRetryAfter);
        if (step.wantStatus == 429) {
            EXPECT_EQ(w.Body, "{\"message\":\"Too many login attempts.\"}\n");
        }
    }
    EXPECT_EQ(throttle->Refused(), 7);
}

TEST_F(ThrottledLogin, UnreadableBodiesDoNotCountAsFailures) {
    for (int i = 0; i < 10; ++i) {
        support::Recorder w;
        handler->Login(w, http::Request{.Method = "POST",
                                        .Path = "/login",
                                        .Body = "{",
                                        .RemoteAddr = "203.0.113.1:50000"});
        EXPECT_EQ(w.Status, 400);
    }
}

}  // namespace
}  // namespace quorvel::handlers
