// The operators' metrics through the real server, over rows shared through the test binary's
// PostgreSQL, while that database goes away and comes back.

#include "support/client.hpp"
#include "support/postgres.hpp"
#include "support/service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// The unlabelled samples of an exposition text, by name.
std::map<std::string, double> samples(const std::string& text) {
    std::map<std::string, double> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto space = line.find(' ');
        if (line.empty() || line[0] == '#' || space == std::string::npos || line.find('{') < space)
            continue;
        out[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return out;
}

TEST(Metrics, TheSharedStoreThroughADatabaseStopAndStart) {
    support::PostgresServer* pg = support::SharedPostgres();
    if (pg == nullptr)
        GTEST_SKIP() << support::PostgresMissing;
    auto started =
        support::StartService({.Where = support::Rows::SharedThroughPostgres, .Ops = true});
    ASSERT_TRUE(started) << started.error().Message();
    const support::Service service = std::move(*started);
    const auto port = service.Server->Port();
    const auto scrape = [&] {
        const auto got = support::Do(service.Server->ExtraPort(0), {.Target = "/metrics"});
        EXPECT_EQ(got.Status, 200);
        return samples(got.Body);
    };
    // Whether the metric comes to show value within a bound that only ends a test that would hang.
    const auto comesTo = [&](const std::string& name, double value) {
        for (int i = 0; i < 2000 && scrape().at(name) != value; ++i)
            std::this_thread::sleep_for(10ms);
        return scrape().at(name) == value;
    };
    const std::string admin =
        support::TokenOf(support::Do(port, support::LoginRequest("admin", "admin-pw")));
    ASSERT_FALSE(admin.empty());
    const support::RequestSpec create{
        .Method = "POST",
        .Target = "/api/v1/registrations",
        .Header = {{"Authorization", admin}, {"Content-Type", "application/json"}},
        .Body = R"({"location":"Tórshavn","abuse_type":"digital"})"};

    auto got = scrape();
    EXPECT_EQ(got.at("quorvel_shared_store_connected"), 1);
    EXPECT_EQ(got.at("quorvel_shared_store_lag_versions"), 0);
    EXPECT_EQ(got.at("quorvel_shared_store_unavailable_writes_total"), 0);
    EXPECT_EQ(got.at("quorvel_dataset_rows"), 546);
    EXPECT_GT(got.at("quorvel_dataset_last_reset_duration_seconds"), 0)
        << "this process made the first sample and committed it";
    ASSERT_EQ(support::Do(port, create).Status, 201);
    const auto before = scrape();
    EXPECT_EQ(before.at("quorvel_shared_store_version"),
              got.at("quorvel_shared_store_version") + 1);

    pg->Stop();
    ASSERT_TRUE(comesTo("quorvel_shared_store_connected", 0));
    EXPECT_EQ(support::Do(port, create).Status, 503);
    EXPECT_EQ(support::Do(port, {.Target = "/health"}).Status, 200) << "reads go on";
    got = scrape();
    EXPECT_EQ(got.at("quorvel_shared_store_unavailable_writes_total"), 1);
    EXPECT_EQ(got.at("quorvel_shared_store_version"), before.at("quorvel_shared_store_version"));
    EXPECT_EQ(got.at("quorvel_dataset_rows"), 547);

    pg->Start();
    ASSERT_TRUE(comesTo("quorvel_shared_store_connected", 1));
    got = scrape();
    EXPECT_EQ(got.at("quorvel_shared_store_version"), before.at("quorvel_shared_store_version"))
        << "nothing was committed while the database was away";
    EXPECT_EQ(got.at("quorvel_shared_store_lag_versions"), 0);
    EXPECT_GT(got.at("quorvel_shared_store_catch_ups_total"),
              before.at("quorvel_shared_store_catch_ups_total"))
        << "coming back, it read the change log";
    EXPECT_EQ(got.at("quorvel_shared_store_full_loads_total"),
              before.at("quorvel_shared_store_full_loads_total"))
        << "the log reached back far enough";
    ASSERT_EQ(support::Do(port, create).Status, 201) << "writes work again";
    got = scrape();
    EXPECT_EQ(got.at("quorvel_shared_store_version"),
              before.at("quorvel_shared_store_version") + 1);
    EXPECT_EQ(got.at("quorvel_shared_store_unavailable_writes_total"), 1);
    EXPECT_EQ(got.at("quorvel_dataset_rows"), 548);
}

TEST(Metrics, AStoreOfItsOwnHasNoSharedStoreMetrics) {
    auto started = support::StartService({.Ops = true});
    ASSERT_TRUE(started) << started.error().Message();
    const auto got = support::Do(started->Server->ExtraPort(0), {.Target = "/metrics"});
    ASSERT_EQ(got.Status, 200);
    const auto values = samples(got.Body);
    EXPECT_FALSE(values.contains("quorvel_shared_store_connected"));
    EXPECT_TRUE(values.contains("quorvel_dataset_last_reset_timestamp_seconds"));
    EXPECT_TRUE(values.contains("process_resident_memory_bytes"));
}

}  // namespace
}  // namespace quorvel
