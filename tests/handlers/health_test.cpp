/*
 * Checks the JSON that the health endpoint returns, by calling Handler::Health directly with a
 * recorder in place of a connection. Tests keep a pointer to the store given to the handler, so
 * they can change rows or advance a manual clock and then compare the next answer with exact text.
 */
#include "handlers/handlers.hpp"
#include "store/clock.hpp"
#include "store/memory.hpp"
#include "support/recorder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace quorvel::handlers {
namespace {

using namespace std::chrono_literals;

// The health answer of h; every call runs on this thread, so an answer kept
// from an earlier call would show here.
std::string health(const Handler& h) {
    support::Recorder w;
    h.Health(w, http::Request{.Method = "GET", .Path = "/health"});
    EXPECT_EQ(w.Status, 200);
    EXPECT_EQ(w.SentHeader.Get("Content-Type"), "application/json; charset=utf-8");
    return w.Body;
}

// The store is shared, not handed over for good: the caller's own pointer lets it change rows
// behind a live handler.
std::shared_ptr<const Handler> handlerOf(std::shared_ptr<quorvel::store::MemoryStore> rows,
                                         std::string appName, std::string version) {
    auto h = New(
        {.Store = std::move(rows), .Version = std::move(version), .AppName = std::move(appName)});
    EXPECT_TRUE(h);
    return *h;
}

TEST(Health, ReportsTheRowsAsTheyAreAtEachCall) {
    store::testing::ManualClock clock(store::testing::StartTime());
    auto rows = store::NewMemoryStore(3, 10min, clock.Source());
    const auto h = handlerOf(rows, "quorvel", "v1");
    // The next reset is the last one plus the interval: 07:08:09 plus 10 minutes gives 07:18:09.
    // The body ends with a newline.
    const std::string first =
        R"({"dataset_count":3,"last_reset":"2024-05-06T07:08:09Z","next_reset":)"
        R"("2024-05-06T07:18:09Z","reset_interval":"10m0s","service":"quorvel","status":"ok",)"
        R"("version":"v1"})"
        "\n";
    EXPECT_EQ(health(*h), first);
    EXPECT_EQ(health(*h), first);

    const auto created =
        rows->Create({.Gender = "male", .Location = "Hoyvík", .AbuseType = "digital"});
    ASSERT_TRUE(created);
    // The first 19 characters run through the comma after the count, so this looks at the count
    // alone.
    EXPECT_EQ(health(*h).substr(0, 19), R"({"dataset_count":4,)");
    ASSERT_TRUE(*rows->Delete(created->ID));
    EXPECT_EQ(health(*h), first);

    // A lazy reset moves both times.
    clock.Advance(11min);
    // The new period starts at the read, not at the missed due time 07:18:09: 07:08:09 plus 11
    // minutes is 07:19:09, and the next reset is 07:29:09.
    EXPECT_EQ(health(*h), R"({"dataset_count":3,"last_reset":"2024-05-06T07:19:09Z","next_reset":)"
                          R"("2024-05-06T07:29:09Z","reset_interval":"10m0s","service":"quorvel",)"
                          R"("status":"ok","version":"v1"})"
                          "\n");
}

TEST(Health, EachHandlerAnswersWithItsOwnNamesAndRows) {
    store::testing::ManualClock clock(store::testing::StartTime());
    auto rows = store::NewMemoryStore(3, 10min, clock.Source());
    const auto a = handlerOf(rows, "quorvel", "v1");
    const auto b = handlerOf(rows, "other", "v2");
    const auto c = handlerOf(store::NewMemoryStore(5, 1h, clock.Source()), "quorvel", "v1");
    // The handlers take turns twice, so an answer kept for one and wrongly given to another would
    // show in the second round.
    for (int round = 0; round < 2; ++round) {
        EXPECT_NE(health(*a).find(R"("service":"quorvel","status":"ok","version":"v1"})"),
                  std::string::npos);
        EXPECT_NE(health(*b).find(R"("service":"other","status":"ok","version":"v2"})"),
                  std::string::npos);
        const std::string other = health(*c);
        EXPECT_EQ(other.substr(0, 19), R"({"dataset_count":5,)");
        EXPECT_NE(other.find(R"("reset_interval":"1h0m0s")"), std::string::npos);
    }
}

}  // namespace
}  // namespace quorvel::handlers
